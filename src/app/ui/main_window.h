#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QKeyEvent;
class QScreen;

namespace mirval::ui {

class WindowChrome;

inline constexpr int kWindowWidth = 1050;
inline constexpr int kWindowHeight = 700;
inline constexpr int kCompactWidth = 860;
inline constexpr int kCompactHeight = 600;

// One keystroke as the launcher's key handler sees it: the key's name in lower case
// ("a", "f5", "enter", "num3", "control", ...) and the modifiers held.
struct KeyStroke {
  std::string key;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool meta = false;
  bool repeat = false;  // sent again by the keyboard while the key is held
};

// The name of a key, as Windows names it, from the toolkit's key code and, where the platform
// gives it, the key's place (its native scan code; 0 when unknown); keys the launcher has no
// name for get one that no combination accepts.
std::string key_name(int qt_key, Qt::KeyboardModifiers modifiers, std::uint32_t native_scan_code = 0);
KeyStroke key_stroke(const QKeyEvent& event);

// The launcher's frameless main window: "MIRVAL Game", 1050 x 700 (860 x 600 compact), never
// smaller than 860 x 600, with its rounded chrome. It opens centred on the primary screen and
// stays where its header can be reached (window_placement.h): at its first show, when its
// screen's area changes, and when it finds itself on another screen it does not overlap. The
// close handler decides whether a close request is allowed.
class MainWindow : public QWidget {
 public:
  explicit MainWindow(bool compact, QWidget* parent = nullptr);

  WindowChrome& chrome() { return *chrome_; }
  void set_close_handler(std::function<bool()> handler) { close_handler_ = std::move(handler); }
  // Replaces the window's content view (owned by the window from then on).
  void set_root(QWidget* root);
  QWidget* root() const { return root_; }
  // Runs `action` once, right after the window's first frame has been painted.
  void after_first_frame(std::function<void()> action) { after_first_frame_ = std::move(action); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // Moves the window where its header can be reached on its screen, when it is not there.
  void keep_reachable();
  // Follows the changes of `screen`'s area, and no longer those of the screen before.
  void watch_screen(QScreen* screen);

  std::vector<QMetaObject::Connection> screen_watch_;
  bool screen_watched_ = false;
  WindowChrome* chrome_;
  std::function<bool()> close_handler_;
  QWidget* root_ = nullptr;
  std::function<void()> after_first_frame_;
};

// Every key-down of one window passes this handler before the focused widget and the shortcuts
// see it; a handler returning true stops the key there. Keys of other windows never reach it.
class KeyObserver : public QObject {
 public:
  KeyObserver(QWidget* window, std::function<bool(const KeyStroke&)> handler);
  ~KeyObserver() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Pending {
    int key = 0;
    Qt::KeyboardModifiers modifiers;
    bool stop = false;
  };
  struct Delivered {
    const QEvent* event = nullptr;
    int type = 0;
    int key = 0;
    Qt::KeyboardModifiers modifiers;
    bool stop = false;
  };
  QWidget* window_;
  std::function<bool(const KeyStroke&)> handler_;
  std::optional<Pending> pending_;
  std::optional<Delivered> delivered_;
};

}  // namespace mirval::ui
