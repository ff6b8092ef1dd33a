// The connect button's face renderings: round, and colour, dimmed or greyscale inside.
#include <gtest/gtest.h>

#include "controls/face_images.h"

using namespace kiv;

// The icon is one flat colour, so scaling it to 180 pixels leaves the centre predictable: dimmed
// halves 200, 100, 50 to 100, 50, 25 and keeps alpha at 255.
TEST(ConnectButtonFace, RoundAndStyled) {
  QImage icon(64, 64, QImage::Format_ARGB32);
  icon.fill(qRgba(200, 100, 50, 255));
  struct Case {
    FaceStyle style;
    QRgb centre;
  };
  // Grey: round(0.2126*200 + 0.7152*100 + 0.0722*50) = 118.
  const Case cases[] = {{FaceStyle::color, qRgba(200, 100, 50, 255)},
                        {FaceStyle::dimmed, qRgba(100, 50, 25, 255)},
                        {FaceStyle::grey, qRgba(118, 118, 118, 255)}};
  for (const auto& c : cases) {
    const QImage face = connectButtonFace(icon, 180, c.style);
    ASSERT_EQ(face.size(), QSize(180, 180));
    EXPECT_EQ(face.pixel(90, 90), c.centre) << int(c.style);
    EXPECT_EQ(qAlpha(face.pixel(0, 0)), 0) << "corners lie outside the circle";
    EXPECT_EQ(qAlpha(face.pixel(179, 179)), 0);
  }
  // A hostile requested size is bounded.
  EXPECT_EQ(connectButtonFace(icon, 1 << 20, FaceStyle::grey).width(), 2048);
  // Sizes below one are raised to one; Qt would give a null image of width zero for a size that is
  // not positive.
  EXPECT_EQ(connectButtonFace(icon, -5, FaceStyle::color).width(), 1);
}
