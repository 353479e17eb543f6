#pragma once

namespace mirval::ui {

// Qt's own texts (the folder picker's buttons and labels, the standard dialog buttons) in the
// interface's language: Russian loads Qt's Russian catalogue, English removes it again, since
// Qt's texts are English already. Where the catalogue is not installed Qt keeps its English.
// Returns whether Qt's texts now follow the language.
bool use_qt_translations(bool english);

}  // namespace mirval::ui
