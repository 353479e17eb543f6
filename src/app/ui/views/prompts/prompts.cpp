/*
 * Builds the two dialogs that wait for the player's answer: restarting into an update, and using a
 * chosen client folder. A render first reduces what its dialog shows to a text key and returns if
 * the key equals the one kept from the last build; otherwise it clears the view and builds the
 * whole tree anew. Both trees have one shape: a backdrop filling the view, and a card with a
 * heading, texts and two buttons at the right. The buttons change nothing in the view itself; a
 * click goes to the launcher model.
 */
#include "app/ui/views/prompts/prompts.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/model/launcher.h"
#include "app/ui/kit/kit.h"
#include "app/ui/theme.h"
#include "app/ui/views/frame/main_actions.h"
#include "app/ui/views/frame/text.h"
#include "app/ui/views/frame/tooltips.h"
#include "app/ui/views/frame/view_support.h"
#include "app/ui/views/prompts/modal.h"

namespace mirval::ui {
namespace {

using app::Launcher;

// Zero margins let the backdrop reach the view's edges, so no strip of the view stays outside the
// layer. Qt refuses a second layout on a widget that still has one, so both callers clear the view
// before this.
QVBoxLayout* fill_with(QWidget* view, ModalBackdrop* backdrop) {
  auto* layout = new QVBoxLayout(view);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(backdrop);
  return layout;
}

}  // namespace

RestartPrompt::RestartPrompt(std::weak_ptr<Launcher> launcher, QWidget* parent)
    : ModelView(std::move(launcher), parent) {
  setObjectName(QStringLiteral("restart-prompt"));
}

void RestartPrompt::render(const Launcher& model) {
  // Without a version the words "new version" take its place, so the subtitle still ends in
  // something readable.
  const QString version = model.update_prompt_version ? QString::fromStdString(*model.update_prompt_version)
                                                      : pick(model.language, "новая версия", "new version");
  // The key holds what varies in this dialog: language value 1 and version 1.2.0 give "1/1.2.0". A
  // key contains at least the slash, so it differs from the initial empty built_ and the first
  // render builds. Anything new that the dialog shows from the model must join the key, or it goes
  // stale.
  const QString key = QString::number(static_cast<int>(model.language)) + QLatin1Char('/') + version;
  if (key == built_) return;
  built_ = key;
  clear_widget(this);

  ModalBackdrop* backdrop = modal_backdrop(QStringLiteral("restart-modal"));
  fill_with(this, backdrop);
  Box* card = dialog_card(QStringLiteral("restart-modal-container"), 420);
  QVBoxLayout* body = dialog_card_column(card);
  body->setContentsMargins(rem(1.5), rem(1.5), rem(1.5), rem(1.5));
  body->setSpacing(rem(1));
  // The version comes last in both languages, so it is simply appended after a space.
  body->addWidget(dialog_heading(pick(model.language, "Обновление готово", "Update ready"),
                                 pick(model.language, "Проверена и готова к установке версия",
                                      "Verified and ready to install version") +
                                     QLatin1Char(' ') + version));
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(rem(0.5));
  buttons->addStretch(1);
  Box* later = button(QStringLiteral("restart-later"), pick(model.language, "Позже", "Later"), ButtonVariant::Secondary, true);
  // The handler takes the launcher as an argument at the click and does not capture model, a
  // reference meant for this render alone.
  on_click(later, launcher(), [](Launcher& l) { l.answer_update_restart(false); });
  Box* now = button(QStringLiteral("restart-now"), pick(model.language, "Перезапустить сейчас", "Restart now"),
                    ButtonVariant::Primary, true);
  on_click(now, launcher(), [](Launcher& l) { restart_now(l); });
  buttons->addWidget(later);
  buttons->addWidget(now);
  body->addLayout(buttons);
  // The card was made without a parent; from here it lives and dies with the backdrop.
  backdrop->set_dialog(card);
}

FolderPrompt::FolderPrompt(std::weak_ptr<Launcher> launcher, QWidget* parent) : ModelView(std::move(launcher), parent) {
  setObjectName(QStringLiteral("folder-prompt"));
}

void FolderPrompt::render(const Launcher& model) {
  // With no folder pending the path is empty and the dialog is still built, with an empty path
  // box.
  const QString path = model.pending_folder ? QString::fromStdString(model.pending_folder->string()) : QString();
  // At most nine tenths of the window: 600 px gives 540, and from 623 px on the cap of 560 holds.
  // The product is taken before the division; 9 / 10 on its own would be 0 in integers.
  const int width = qMin(kWidth, window()->width() * 9 / 10);
  // The width is part of the key because the card is built for one width, so a render after a
  // resize that changes it builds anew. The path is added after the numbers are filled in, so a
  // percent sign in a folder name is not taken for a placeholder.
  const QString key = QStringLiteral("%1/%2/").arg(static_cast<int>(model.language)).arg(width) + path;
  if (key == built_) return;
  built_ = key;
  clear_widget(this);

  ModalBackdrop* backdrop = modal_backdrop(QStringLiteral("directory-warning"));
  fill_with(this, backdrop);
  Box* card = dialog_card(QStringLiteral("directory-warning-container"), width);
  QVBoxLayout* column = dialog_card_column(card);

  auto* head = new QWidget(card);
  auto* head_layout = new QVBoxLayout(head);
  head_layout->setContentsMargins(rem(1.5), rem(1.5), rem(1.5), rem(1.5));
  head_layout->addWidget(dialog_heading(pick(model.language, "Папка не пуста", "Folder is not empty"),
                                        pick(model.language, "Проверьте путь перед подготовкой клиента",
                                             "Check the path before preparing the client")));
  column->addWidget(head);

  auto* body = new QWidget(card);
  auto* body_layout = new QVBoxLayout(body);
  // No top margin: the heading's bottom margin already makes the gap above.
  body_layout->setContentsMargins(rem(1.5), 0, rem(1.5), rem(1.5));
  body_layout->setSpacing(rem(1));
  BoxStyle path_style;
  path_style.fill = color::kMuted;
  path_style.radius = 8;
  auto* path_box = new Box(QStringLiteral("directory-path"), path_style, body);
  path_box->row()->setContentsMargins(rem(0.75), rem(0.75), rem(0.75), rem(0.75));
  path_box->row()->addWidget(
      new TextBlock(QStringLiteral("directory-path-text"), path, ui_font(15, 400), qcolor(color::kText), true, path_box));
  body_layout->addWidget(path_box);
  body_layout->addWidget(new TextBlock(
      QStringLiteral("directory-warning-text"),
      pick(model.language,
           "Лаунчер выполнит полную проверку, загрузит файлы выбранного сервера и заменит несовпадающие. После "
           "успешной проверки лишние файлы клиента и посторонние папки внутри выбранной директории будут удалены.",
           "The launcher will run a full check, download files for the selected server and replace mismatched files. "
           "After a successful check, extra client files and unrelated folders inside the selected directory will be "
           "removed."),
      ui_font(15, 400), qcolor(color::kText), false, body));
  body_layout->addWidget(new TextBlock(
      QStringLiteral("directory-keep-text"),
      pick(model.language,
           "Настройки пользователя, скриншоты, логи и файлы в корне сохраняются. Для установки используйте отдельную "
           "папку игры.",
           "User settings, screenshots, logs and files in the root folder are kept. Use a separate folder for the "
           "game."),
      ui_font(15, 400), qcolor(color::kMutedText), false, body));
  column->addWidget(body);

  auto* footer = new QWidget(card);
  footer->setObjectName(QStringLiteral("directory-footer"));
  auto* footer_layout = new QHBoxLayout(footer);
  footer_layout->setContentsMargins(rem(1.5), rem(1), rem(1.5), rem(1));
  footer_layout->setSpacing(rem(0.5));
  footer_layout->addStretch(1);
  Box* cancel =
      button(QStringLiteral("directory-cancel"), pick(model.language, "Отмена", "Cancel"), ButtonVariant::Secondary, true);
  on_click(cancel, launcher(), [](Launcher& l) { l.cancel_game_folder(); });
  Box* confirm = button(QStringLiteral("directory-confirm"),
                        pick(model.language, "Использовать и проверить", "Use and check"), ButtonVariant::Primary, true);
  on_click(confirm, launcher(), [](Launcher& l) { l.confirm_game_folder(); });
  footer_layout->addWidget(cancel);
  footer_layout->addWidget(confirm);
  // The line over the footer. A plain QWidget has no background of its own; with auto fill on, Qt
  // paints it in the palette's Window colour, so that is the colour to set.
  auto* rule = new QWidget(card);
  rule->setObjectName(QStringLiteral("directory-footer-rule"));
  rule->setFixedHeight(1);
  rule->setAutoFillBackground(true);
  QPalette palette = rule->palette();
  palette.setColor(QPalette::Window, qcolor(color::kBorder));
  rule->setPalette(palette);
  // The order of these two calls puts the line above the footer, though the footer was made first.
  column->addWidget(rule);
  column->addWidget(footer);
  backdrop->set_dialog(card);
}

}  // namespace mirval::ui
