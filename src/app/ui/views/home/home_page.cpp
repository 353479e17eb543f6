/*
 * Builds the home page and paints the picture behind it. HomePage::render() condenses model and
 * layout values into a key and calls build() for a new widget tree only when that key changes. The
 * status text, the percent and the fill are refreshed on each render through pointers that build()
 * leaves behind; they point into the current tree, so a rebuild resets them first. The background
 * works apart from the page: its first real size starts a drawing on another thread, a paint
 * collects that image or draws a new one, and the result is kept while size and pixel ratio stay
 * the same.
 */
#include "app/ui/views/home/home_page.h"

#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include <algorithm>

#include "app/model/launcher.h"
#include "app/ui/kit/flow_layout.h"
#include "app/ui/kit/kit.h"
#include "app/ui/layout_check/attach.h"
#include "app/ui/theme.h"
#include "app/ui/views/frame/main_actions.h"
#include "app/ui/views/frame/main_layout.h"
#include "app/ui/views/frame/text.h"
#include "app/ui/views/frame/tooltips.h"
#include "app/ui/views/frame/show_rebuilt.h"
#include "app/ui/views/frame/view_support.h"
#include "app/ui/views/home/home_artwork.h"

namespace mirval::ui {
namespace {

using app::Launcher;

// The bar's fill canvas: it paints itself from the values it was last given.
class ProgressFill : public QWidget {
 public:
  explicit ProgressFill(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("home-update-fill"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  void set(bool paused, int percent) {
    // HomePage::render() calls this on each model change, so equal values return early and cost no
    // repaint.
    if (paused == paused_ && percent == percent_) return;
    paused_ = paused;
    percent_ = percent;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // Nothing clears the canvas first: right of the fill the bar's card colour, painted by the
    // parent, shows through.
    paint_progress_fill(painter, QRectF(rect()), paused_, percent_);
  }

 private:
  bool paused_ = false;
  int percent_ = 0;
};

// The bar's container: its own background, the fill canvas under the content row.
class ProgressBar : public QWidget {
 public:
  explicit ProgressBar(QWidget* parent) : QWidget(parent), fill_(new ProgressFill(this)) {
    setObjectName(QStringLiteral("home-update-progress"));
    setFixedSize(kUpdateProgressWidth, 40);
  }
  ProgressFill* fill() const { return fill_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(qcolor(color::kCard));
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
  }
  // The fill belongs to no layout, so its geometry is set by hand here. Lowering it keeps it
  // beneath the label and buttons that build() lays out in the bar.
  void resizeEvent(QResizeEvent*) override {
    fill_->setGeometry(rect());
    fill_->lower();
  }

 private:
  ProgressFill* fill_;
};

// Returns the widget and hands its layout back through `layout`, which is written without a test
// and so must not be null. The widget owns the layout.
QWidget* row_widget(QWidget* parent, QHBoxLayout** layout, int spacing) {
  auto* widget = new QWidget(parent);
  *layout = new QHBoxLayout(widget);
  (*layout)->setContentsMargins(0, 0, 0, 0);
  (*layout)->setSpacing(spacing);
  return widget;
}

TextLine* text(QWidget* parent, const QString& id, const QString& value, int size, int weight, int line_height,
               Rgba colour) {
  auto* line = new TextLine(id, ui_font(size, weight), line_height, qcolor(colour), false, parent);
  line->set_text(value);
  return line;
}

// A bar button: 40 px wide, the bar's height, no padding or rounding, one icon.
Box* bar_button(const QString& id, const char* icon, int icon_size, bool enabled) {
  Box* box = button(id, QString(), ButtonVariant::Subtle, enabled);
  // The style is read, changed and written back, so that the variant's other values survive.
  BoxStyle style = box->box_style();
  style.radius = 0;
  box->set_box_style(style);
  box->setFixedSize(40, 40);
  box->row()->setContentsMargins(0, 0, 0, 0);
  box->row()->addWidget(new BoxIcon(box, icon, icon_size), 0, Qt::AlignCenter);
  return box;
}

// The 40 px height equals that of ProgressBar, so the action row keeps its height when the update
// button gives way to the bar and back.
void restyle_large(Box* box) {
  box->setFixedHeight(40);
  box->row()->setContentsMargins(rem(1), 0, rem(1), 0);
}

}  // namespace

// The order of the tests is the priority: a paused job that is then cancelled reads as Stopping,
// and a paused self-update as Paused. The cancel flag is dereferenced untested, so it must exist;
// this file asks only while a job runs.
HomeJobState home_job_state(const Launcher& model) {
  if (model.cancel_flag->load()) return HomeJobState::Stopping;
  if (model.paused) return HomeJobState::Paused;
  if (model.self_update_running) return HomeJobState::SelfUpdate;
  return HomeJobState::Updating;
}

// 42 stays 42 and 100 becomes 99, so the bar does not claim completion while it is still on
// screen. Negative values pass through, and paint_progress_fill() draws nothing for them.
int shown_percent(const Launcher& model) { return std::min<int>(model.job_percent, 99); }

void paint_progress_fill(QPainter& painter, const QRectF& canvas, bool paused, int percent) {
  // On a canvas 200 wide, 50 percent gives a fill of 100; values above 100 are cut to the full
  // width, and zero or less leaves the canvas untouched.
  const qreal width = canvas.width() * std::min(percent, 100) / 100.0;
  if (width <= 0) return;
  const QRectF fill(canvas.topLeft(), QSizeF(width, canvas.height()));
  // The gradient runs over the filled part and not the whole canvas, so its end colour sits at the
  // fill's moving edge at any percent.
  QLinearGradient gradient(fill.topLeft(), fill.topRight());
  gradient.setColorAt(0, paused ? qcolor(rgb(0x71717A, 0x66)) : qcolor(rgb(0xE11D48, 0x99)));
  gradient.setColorAt(1, paused ? qcolor(rgb(0xA1A1AA, 0x44)) : qcolor(rgb(0xFB7185, 0x77)));
  QPainterPath path;
  // Half the shorter side caps the radius while the fill is narrow: 1 percent of a 200 by 40
  // canvas is 2 wide, so the radius is 1 and not 8.
  const qreal radius = std::min<qreal>(8, std::min(fill.width(), fill.height()) / 2);
  path.addRoundedRect(fill, radius, radius);
  // The caller's painter gets its render hints back afterwards.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(path, gradient);
  painter.restore();
}

namespace {

// The rectangles of the layers over a background of `size`: artwork, shade, top fade. The
// artwork and the shade cover it; the fade lies under the header and beyond it.
std::array<QRect, 3> background_layers(QSize size) {
  // In logical pixels. A size of 1280 by 720 gives 1280 by 720 twice and then 1280 by 128: the
  // fade's height does not depend on the window.
  const QRect all(QPoint(0, 0), size);
  return {all, all, QRect(0, 0, size.width(), 128)};
}

// The layers over `size` logical pixels at `ratio`, drawn in their order into one image: the
// artwork scaled to the larger ratio and centred (the overflow cropped) straight at the size
// shown, then the shade and the fade over it. Touches no widget: it may run on any thread.
// Every pixel is opaque, and the image says so: the frame copies it instead of blending it.
QImage draw_background(QSize size, qreal ratio) {
  // Device pixels, rounded: 1001 by 701 at 1.5 becomes 1502 by 1052. layers_for() repeats this
  // formula to recognise a kept image, so the two must stay alike, or each paint would draw the
  // layers again.
  const QSize pixels = (QSizeF(size) * ratio).toSize();
  constexpr QSizeF kArtworkSize(1672, 941);
  // The larger ratio makes the artwork cover both directions. For 3344 by 941 pixels the ratios
  // are 2 and 1, so it is drawn at 3344 by 1882 and starts at y = -470.5, losing the same amount
  // above and below.
  const qreal scale = std::max(pixels.width() / kArtworkSize.width(), pixels.height() / kArtworkSize.height());
  const QSizeF drawn = kArtworkSize * scale;
  QImage image(pixels, QImage::Format_RGB32);
  // A new QImage holds uninitialised memory, so each pixel needs a value before anything is
  // blended over it.
  image.fill(qcolor(rgb(0x101014)));
  QPainter painter(&image);
  // fromRawData() wraps the artwork's bytes without copying them, so they must stay alive while
  // the array is in use.
  QSvgRenderer renderer(QByteArray::fromRawData(kHomeArtworkSvg.data(), static_cast<qsizetype>(kHomeArtworkSvg.size())));
  renderer.render(&painter, QRectF(QPointF((pixels.width() - drawn.width()) / 2, (pixels.height() - drawn.height()) / 2),
                                   drawn));
  // The artwork is placed in device pixels, the shade and the fade in logical ones. The painter is
  // closed here so that the ratio can be set in between, and the painter begun next scales by it.
  painter.end();
  image.setDevicePixelRatio(ratio);
  const auto [artwork, shade_area, fade_area] = background_layers(size);
  painter.begin(&image);
  // QRect::right() is the last pixel inside, one less than the edge: for a width of 1280 it is
  // 1279, and the added 1 ends the gradient at 1280. The same holds for bottom() in the fade
  // below.
  QLinearGradient shade(shade_area.left(), 0, shade_area.right() + 1, 0);
  shade.setColorAt(0, qcolor(rgb(0x090B0E, 0xB5)));
  shade.setColorAt(1, qcolor(rgb(0x090B0E, 0x31)));
  painter.fillRect(shade_area, shade);
  QLinearGradient fade(0, fade_area.top(), 0, fade_area.bottom() + 1);
  fade.setColorAt(0, qcolor(rgb(0x101014, 0xB0)));
  fade.setColorAt(1, qcolor(rgb(0x101014, 0x00)));
  painter.fillRect(fade_area, fade);
  return image;
}

}  // namespace

HomeBackground::HomeBackground(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("home-background"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

HomeBackground::~HomeBackground() {
  // The future is invalid if no drawing was started or a paint has already collected it, and
  // waiting on an invalid future is undefined.
  if (first_.valid()) first_.wait();
}

void HomeBackground::render(const Launcher& model) {
  // The layers are painted areas without widgets of their own, so the check gets their rectangles
  // computed, moved from this widget's coordinates to the window's.
  layout_check::set_layout_check(this, model.ui.check_layout, [this](const layout_check::Frame&) {
    std::vector<layout_check::Rect> bounds;
    const QPoint origin = mapTo(window(), QPoint(0, 0));
    for (const QRect& layer : layers()) {
      const QRect placed = layer.translated(origin);
      bounds.push_back({static_cast<float>(placed.x()), static_cast<float>(placed.y()), static_cast<float>(placed.width()),
                        static_cast<float>(placed.height())});
    }
    return layout_check::check_artwork_backdrop(bounds);
  });
}

std::array<QRect, 3> HomeBackground::layers() const { return background_layers(size()); }

void HomeBackground::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The first size the window gives: its layers are drawn beside the rest of the start.
  if (first_size_.isEmpty() && !size().isEmpty() && layers_.isNull()) {
    first_size_ = size();
    first_ratio_ = devicePixelRatioF();
    // The async policy forces a separate thread instead of a call deferred until get(). Size and
    // ratio are copied into it, so it reads no member of this widget.
    first_ = std::async(std::launch::async, draw_background, first_size_, first_ratio_);
  }
}

void HomeBackground::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.drawImage(QPoint(0, 0), layers_for(size(), devicePixelRatioF()));
}

// Returns a reference to the kept image, which a later call may replace.
const QImage& HomeBackground::layers_for(QSize size, qreal ratio) {
  if (first_.valid()) {
    // get() waits for the thread if it is still drawing and leaves the future invalid, so this
    // branch is taken once. If the window has changed size or ratio since, the result is dropped
    // and the image is drawn below on the calling thread.
    QImage first = first_.get();
    if (first_size_ == size && first_ratio_ == ratio) layers_ = std::move(first);
  }
  const QSize pixels = (QSizeF(size) * ratio).toSize();
  // Both tests are needed: different logical sizes at different ratios can give the same number of
  // pixels, yet the shade and the fade are laid out in logical ones.
  if (layers_.size() != pixels || layers_.devicePixelRatioF() != ratio) layers_ = draw_background(size, ratio);
  return layers_;
}

HomePage::HomePage(std::weak_ptr<Launcher> launcher, QWidget* parent) : ModelView(std::move(launcher), parent) {
  setObjectName(QStringLiteral("home-page"));
}

void HomePage::render(const Launcher& model) {
  const MainLayout layout = main_layout_of(this);
  // Enters the key because build() disables the switch button by the same condition.
  const bool busy = model.job_running() || model.game_start_pending || model.folder_check_busy || model.pending_folder;
  // Pausing a running job that is not being cancelled changes the fourth and fifth parts, so the
  // pause button is rebuilt as a play button. Without a job the state is -1, which no HomeJobState
  // has, and the cancel flag is not read. Percent and status text stay out, or each step of
  // progress would rebuild the page.
  const QString key = QStringLiteral("%1/%2/%3/%4/%5/%6/%7/%8/%9")
                          .arg(static_cast<int>(model.language))
                          .arg(model.client_folder.has_value())
                          .arg(model.job_running())
                          .arg(model.job_running() ? static_cast<int>(home_job_state(model)) : -1)
                          .arg(model.paused)
                          .arg(model.server != 0)
                          .arg(busy)
                          .arg(layout.gutter)
                          .arg(layout.hero_title_size);
  // built_ starts empty and a key contains slashes at least, so the first render builds the page
  // and the pointers used below are set.
  if (key != built_) {
    built_ = key;
    build(model);
  }
  // The promises of the hero's name row, the action row and the update button's content.
  const bool check = model.ui.check_layout;
  // Set on each render and not in build(), because the flag can change while the key stays the
  // same.
  layout_check::set_layout_check(name_row_, check, [](const layout_check::Frame& frame) {
    return layout_check::check_server_heading(frame.children);
  });
  // The running state is copied into the check, which therefore keeps no reference to the model.
  layout_check::set_layout_check(actions_, check, [running = model.job_running()](const layout_check::Frame& frame) {
    return layout_check::check_client_actions(frame.children, running);
  });
  // Null while a job runs: the progress bar then takes the button's place.
  if (update_button_ != nullptr) {
    layout_check::set_layout_check(update_button_, check, [](const layout_check::Frame& frame) {
      return layout_check::check_update_button_content(frame.children);
    });
  }
  const std::string shown = app::translate_log_line(model, model.status_line());
  status_->set_text(QString::fromStdString(shown));
  // build() sets percent_ and fill_ together, so one test serves both. The cast holds because
  // fill_ is only ever assigned from ProgressBar::fill(); the header cannot name that type, which
  // is local to this file.
  if (percent_ != nullptr) {
    percent_->set_text(QString::number(shown_percent(model)) + QLatin1Char('%'));
    static_cast<ProgressFill*>(fill_)->set(model.paused, shown_percent(model));
  }
}

void HomePage::build(const Launcher& model) {
  // The old content goes first, since a widget accepts only one layout and a new one is installed
  // below.
  clear_widget(this);
  // Only one branch further down runs, so the other's pointers stay null: update_button_ during a
  // job, percent_ and fill_ without one. render() relies on that.
  name_row_ = nullptr;
  actions_ = nullptr;
  update_button_ = nullptr;
  status_ = nullptr;
  percent_ = nullptr;
  fill_ = nullptr;
  const MainLayout layout = main_layout_of(this);
  const launch::Language l = model.language;
  const bool job = model.job_running();

  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("home-body"));
  scroll->setFrameShape(QFrame::NoFrame);
  // The body follows the viewport's width and grows to its height, which gives the stretches in
  // the column something to share.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The artwork under the page shows through the body: nothing on the way fills its
  // background. Done without a style sheet, which would route every widget of the page
  // through the style-sheet engine for each size hint and paint.
  scroll->setAutoFillBackground(false);
  scroll->viewport()->setAutoFillBackground(false);
  // Created without a parent; setWidget() below hands it to the scroll area.
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("home-body-content"));
  body->setAutoFillBackground(false);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(layout.gutter, rem(1.5), layout.gutter, rem(1.5));
  column->setSpacing(rem(1));
  // Together with the equal stretch at the end this centres the content vertically when the body
  // is taller than it needs.
  column->addStretch(1);

  // The hero: caption (with the switch back to Sorrel), name, tagline.
  auto* hero = new QVBoxLayout;
  hero->setSpacing(rem(0.75));
  // The caption and the switch back wrap onto a second line where the window is too narrow.
  auto* caption = new QWidget(body);
  auto* caption_row = new FlowLayout(caption, rem(0.75), rem(0.75), true);
  caption->setObjectName(QStringLiteral("home-caption-row"));
  caption_row->addWidget(text(caption, QStringLiteral("home-caption"), QStringLiteral("MIRVAL INTERLUDE · CLASSIC 2.9"),
                              12, 700, 18, color::kMutedText));
  // The button leads back to server 0, so it exists only while another one is selected.
  if (model.server != 0) {
    const bool busy = job || model.game_start_pending || model.folder_check_busy || model.pending_folder;
    Box* switch_back = button(QStringLiteral("home-server-switch"),
                              pick(l, "Переключиться на", "Switch to") + QLatin1Char(' ') + pick(l, "Соррел", "Sorrel"),
                              ButtonVariant::Secondary, !busy);
    on_click(switch_back, launcher(), [](Launcher& m) { m.switch_server(0); });
    caption_row->addWidget(switch_back);
  }
  hero->addWidget(caption);

  QHBoxLayout* name_row = nullptr;
  QWidget* name = row_widget(body, &name_row, rem(0.75));
  name->setObjectName(QStringLiteral("home-name-row"));
  name_row_ = name;
  const int hero_size = layout.hero_title_size;
  name_row->addWidget(text(name, QStringLiteral("home-server-name"), pick(l, "Соррел", "Sorrel"), hero_size, 900,
                           hero_size, color::kText));
  name_row->addWidget(text(name, QStringLiteral("home-server-rate"), QStringLiteral("x3"), hero_size, 900, hero_size,
                           rgb(0xFF3E58)));
  name_row->addStretch(1);
  hero->addWidget(name);
  // The tagline scales with the title: a title of 56 gives 22.96, so 23, and a line height of
  // 26.68, so 27.
  const int tagline_size = qRound(hero_size * 0.41);
  hero->addWidget(text(body, QStringLiteral("home-tagline"),
                       pick(l, "Новая глава Interlude.", "A new chapter of Interlude."), tagline_size, 700,
                       qRound(tagline_size * 1.16), color::kText));
  column->addLayout(hero);

  auto* description = new TextBlock(
      QStringLiteral("home-description"),
      pick(l, "Знакомый мир. Новое начало. Соберите клан и начните свою историю на новом сервере MIRVAL.",
           "A familiar world. A new beginning. Bring your clan together and start your story on the new MIRVAL server."),
      ui_font(15, 400), qcolor(color::kMutedText), false, body);
  description->setMaximumWidth(448);
  column->addWidget(description);

  // The client's controls.
  QHBoxLayout* actions_row = nullptr;
  QWidget* actions = row_widget(body, &actions_row, rem(0.75));
  actions->setObjectName(QStringLiteral("client-actions"));
  actions_ = actions;
  column->addSpacing(rem(0.5));
  // The label depends on whether a client folder is set, but both labels lead to home_play().
  Box* play = sized_button(QStringLiteral("home-play"),
                           model.client_folder ? pick(l, "Играть", "Play") : pick(l, "Выбрать папку", "Select folder"),
                           ButtonVariant::Primary, !job, 18, 24);
  restyle_large(play);
  on_click(play, launcher(), [](Launcher& m) { home_play(m); });
  actions_row->addWidget(play);
  if (job) {
    const HomeJobState state = home_job_state(model);
    auto* bar = new ProgressBar(actions);
    fill_ = bar->fill();
    auto* content = new QHBoxLayout(bar);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(0);
    auto* label_box = new QWidget(bar);
    label_box->setObjectName(QStringLiteral("home-update-label-box"));
    label_box->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The label's own width is ignored: the box takes what the fixed-width bar has left beside its
    // 40 px buttons, so a longer word cannot push them out.
    label_box->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* label_row = new QHBoxLayout(label_box);
    label_row->setContentsMargins(rem(1), 0, rem(1), 0);
    label_row->setSpacing(rem(0.5));
    // These defaults stand for Updating; at most one of the lines below replaces them.
    const char* ru = "Обновление";
    const char* en = "Updating";
    if (state == HomeJobState::Stopping) ru = "Остановка…", en = "Stopping…";
    if (state == HomeJobState::Paused) ru = "На паузе", en = "Paused";
    if (state == HomeJobState::SelfUpdate) ru = "Лаунчер", en = "Launcher";
    auto* label = new TextLine(QStringLiteral("home-update-label"), ui_font(18, 600), 24, qcolor(color::kText), true,
                               label_box);
    label->set_text(pick(l, ru, en));
    label_row->addWidget(label, 1);
    // Created empty: render() writes the number right after build() returns.
    percent_ = text(label_box, QStringLiteral("home-update-percent"), QString(), 18, 600, 24, color::kText);
    label_row->addWidget(percent_);
    content->addWidget(label_box, 1);
    // Once cancelling has begun, both buttons are disabled, so the job can be neither paused nor
    // stopped again from here.
    const bool stopping = state == HomeJobState::Stopping;
    // Tests the flag and not `state`: a self-update being cancelled has the state Stopping and
    // still must get no pause button.
    if (!model.self_update_running) {
      Box* pause = bar_button(QStringLiteral("home-pause"), model.paused ? "play" : "pause", 18, !stopping);
      text_tooltip(pause, model.paused ? pick(l, "Продолжить", "Resume") : pick(l, "Пауза", "Pause"));
      // One handler serves both icons, as the call toggles.
      on_click(pause, launcher(), [](Launcher& m) { m.toggle_pause(); });
      content->addWidget(pause);
    }
    Box* stop = bar_button(QStringLiteral("home-stop"), "close", 16, !stopping);
    // The bar's right end: rounded like the bar, square where it meets the pause button.
    BoxStyle stop_style = stop->box_style();
    // Replaces the zero radius from bar_button() with the 8 that ProgressBar uses for its own
    // corners.
    stop_style.radius = 8;
    stop_style.square_left = true;
    stop->set_box_style(stop_style);
    fixed_tooltip(stop, TooltipKind::CancelUpdate, l);
    on_click(stop, launcher(), [](Launcher& m) { m.stop_job(); });
    content->addWidget(stop);
    actions_row->addWidget(bar);
  } else {
    Box* update = button(QStringLiteral("home-update"), QString(), ButtonVariant::Tonal, true);
    restyle_large(update);
    update->row()->addWidget(new BoxIcon(update, "refresh-cw", 18), 0, Qt::AlignVCenter);
    update->row()->addWidget(new BoxLabel(update, pick(l, "Обновить клиент", "Update client"), ui_font(18, 500), 24, false));
    on_click(update, launcher(), [](Launcher& m) { home_update(m); });
    update_button_ = update;
    actions_row->addWidget(update);
  }
  actions_row->addStretch(1);
  column->addWidget(actions);

  // Made with and without a job, because render() writes to it without a null test.
  status_ = new TextLine(QStringLiteral("client-status"), ui_font(14, 400), 24, qcolor(color::kMutedText), true, body);
  status_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  status_->setMaximumWidth(480);
  column->addWidget(status_);
  column->addStretch(1);
  scroll->setWidget(body);
  body->setAutoFillBackground(false);  // the scroll area turns it on
  // The body takes the free height, so the links stay at the bottom, outside the scrolled area.
  page->addWidget(scroll, 1);

  // The links to the service's site, at the bottom right.
  auto* links = new QWidget(this);
  links->setObjectName(QStringLiteral("home-links"));
  auto* links_row = new FlowLayout(links, rem(0.5), rem(0.5), true);
  links_row->setContentsMargins(layout.gutter, rem(0.75), layout.gutter, rem(1.5));
  links_row->set_pack_to_end(true);
  struct HomeLink {
    const char* id;
    const char* ru;
    const char* en;
    app::FixedLink target;
  };
  constexpr HomeLink kLinks[] = {
      {"home-forum", "Форум", "Forum", app::FixedLink::Forum},
      {"home-cabinet", "Личный кабинет", "Dashboard", app::FixedLink::Dashboard},
      {"home-wiki", "База знаний", "Wiki", app::FixedLink::Wiki},
      {"home-vote", "Голосовать", "Vote", app::FixedLink::Rating},
  };
  for (const HomeLink& link : kLinks) {
    Box* b = button(QString::fromLatin1(link.id), pick(l, link.ru, link.en), ButtonVariant::Plain, true);
    // The address is looked up now and kept in the handler by value: `link` refers to a local
    // array that is gone when the button is clicked.
    on_click(b, launcher(), [url = app::fixed_link_url(link.target)](Launcher& m) { m.open_external_link(url); });
    links_row->addWidget(b);
  }
  page->addWidget(links);
  // Last, when the whole new tree hangs under the page.
  show_rebuilt(this);
}

}  // namespace mirval::ui
