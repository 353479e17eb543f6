#pragma once

// Whether a character is drawn where the window shows it: ink around its centre on the
// background beside it.

#include <QImage>
#include <QPoint>

#include <cstdlib>

namespace mirval::app::test {

// `centre` is the character's middle in the shot's coordinates; the background is read 60 px
// to its right, past the character.
inline bool character_drawn(const QImage& shot, QPoint centre) {
  const int background = qGray(shot.pixel(centre + QPoint(60, 0)));
  int inked = 0;
  for (int y = centre.y() - 8; y <= centre.y() + 8; ++y) {
    for (int x = centre.x() - 6; x <= centre.x() + 6; ++x) inked += std::abs(qGray(shot.pixel(x, y)) - background) > 60;
  }
  return inked > 4;
}

}  // namespace mirval::app::test
