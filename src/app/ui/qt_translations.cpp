#include "app/ui/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace mirval::ui {

bool use_qt_translations(bool english) {
  // One catalogue for the whole application, installed while the interface is Russian.
  static QTranslator* russian = nullptr;
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return false;
  if (english) {
    if (russian != nullptr) QCoreApplication::removeTranslator(russian);
    return true;
  }
  if (russian == nullptr) {
    auto* loaded = new QTranslator(app);
    if (!loaded->load(QLocale(QLocale::Russian), QStringLiteral("qtbase"), QStringLiteral("_"),
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
      delete loaded;
      return false;
    }
    russian = loaded;
    // The catalogue dies with the application; a later application loads its own.
    QObject::connect(app, &QObject::destroyed, [] { russian = nullptr; });
  }
  return QCoreApplication::installTranslator(russian);
}

}  // namespace mirval::ui
