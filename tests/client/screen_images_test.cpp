// What the screens draw with: flags, icons and their tint, the bundled pictures, and the
// contrast of the theme's colours.
#include <cmath>

#include "screen_shell.h"

using namespace kiv;
using namespace kiv::test;

// Flags: an emoji pair names its picture; anything else, or a pair without one, shows the globe.
// Icons: every glyph the screens name is bundled, and a tint keeps the glyph's coverage.
TEST(ScreenImages, FlagsIconsAndTheirColours) {
  ScreenShell shell;
  shell.show();
  const struct {
    QString flag;
    QString code;
    bool picture;
  } flags[] = {
      {QStringLiteral("🇳🇱"), "nl", true},  {QStringLiteral("🇩🇪"), "de", true},
      {QStringLiteral("🇯🇵"), "jp", true},  {QStringLiteral("🇽🇽"), "xx", false},  // a pair with no flag
      {QStringLiteral("🏳"), "", false},    {QStringLiteral("NL"), "", false},
      {QStringLiteral("🇳🇱🇩🇪"), "", false}, {QString(), "", false},
  };
  QQmlComponent component(shell.engine.get());
  component.setData("import Kiv\nFlagImage {}", QUrl());
  ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
  for (const auto& c : flags) {
    std::unique_ptr<QObject> item(component.createWithInitialProperties({{"flag", c.flag}}));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->property("code").toString(), c.code) << c.flag.toStdString();
    EXPECT_EQ(item->findChild<QObject*>("flagPicture")->property("visible").toBool(), c.picture) << c.flag.toStdString();
    EXPECT_EQ(item->findChild<QObject*>("flagFallback")->property("visible").toBool(), !c.picture) << c.flag.toStdString();
  }

  // Every icon name written in the QML (TintedIcon names and button icon files) has its glyph.
  QStringList names;
  const QRegularExpression literal(QStringLiteral("\"([a-z_]+)\""));
  const QRegularExpression file(QStringLiteral("images/icons/([a-z_]+)\\.png"));
  for (const char* folder : {"controls", "screens", "qml"}) {
    QDir dir(QStringLiteral(KIV_CLIENT_DIR "/") + QLatin1String(folder));
    for (const QString& entry : dir.entryList({"*.qml"})) {
      QFile qml(dir.filePath(entry));
      ASSERT_TRUE(qml.open(QIODevice::ReadOnly));
      for (const QString& line : QString::fromUtf8(qml.readAll()).split('\n')) {
        if (line.contains(QRegularExpression(QStringLiteral("(^|[\\s{;])name:"))))
          for (const auto& m : literal.globalMatch(line)) names << m.captured(1);
        for (const auto& m : file.globalMatch(line)) names << m.captured(1);
      }
    }
  }
  names.removeDuplicates();
  EXPECT_GE(names.size(), 15) << names.join(' ').toStdString();
  for (const QString& name : names) {
    EXPECT_TRUE(QFile::exists(":/kiv/images/icons/" + name + ".png")) << name.toStdString();
    EXPECT_FALSE(tintedIconImage(name, Qt::green).isNull()) << name.toStdString();
  }
  EXPECT_TRUE(tintedIconImage("no_such_icon", Qt::green).isNull());
  EXPECT_TRUE(tintedIconImage("../flags/nl", Qt::green).isNull());

  // The tint: colour from the theme, coverage from the glyph.
  QImage glyph(3, 1, QImage::Format_ARGB32);
  glyph.setPixelColor(0, 0, QColor(255, 255, 255, 255));
  glyph.setPixelColor(1, 0, QColor(255, 255, 255, 128));
  glyph.setPixelColor(2, 0, QColor(255, 255, 255, 0));
  const QImage tinted = tintGlyph(glyph, QColor("#3FB950")).convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(tinted.pixelColor(0, 0), QColor("#3FB950"));
  EXPECT_NEAR(tinted.pixelColor(1, 0).alpha(), 128, 1);
  EXPECT_NEAR(tinted.pixelColor(1, 0).green(), 0xB9, 2);
  EXPECT_EQ(tinted.pixelColor(2, 0).alpha(), 0);
}

// "image://kiv/...": the client's own PNGs, scaled down to the size asked (aspect kept, never up);
// a name that could leave ":/kiv/" or is not a PNG gives nothing.
TEST(ScreenImages, BundledPicturesByName) {
  BundledImageProvider provider;
  const struct {
    QString id;
    QSize requested;
    QSize expected;  // invalid: a null image
  } cases[] = {
      {"images/flags/nl.png", QSize(40, 40), QSize(40, 30)},
      {"images/flags/nl.png", QSize(20, 0), QSize(20, 15)},
      {"images/flags/nl.png", QSize(4096, 4096), QSize(80, 60)},
      {"images/icons/settings.png", QSize(), QSize(96, 96)},
      {"images/flags/zz.png", QSize(), QSize()},
      {"images/../images/flags/nl.png", QSize(), QSize()},
      {"/kiv/images/flags/nl.png", QSize(), QSize()},
      {"images/flags/nl.svg", QSize(), QSize()},
      {"images//flags/nl.png", QSize(), QSize()},
      {"", QSize(), QSize()},
  };
  for (const auto& c : cases) {
    QSize reported;
    const QImage image = provider.requestImage(c.id, &reported, c.requested);
    EXPECT_EQ(image.size(), c.expected.isValid() ? c.expected : QSize(0, 0)) << c.id.toStdString();
    EXPECT_EQ(reported, image.size()) << c.id.toStdString();
  }
}

// Contrast of the theme's colours (WCAG 2.x: 4.5:1 for text, 3:1 for large text and for what is
// not text, such as the focus mark and the idle face's outline).
namespace {
double channel(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double luminance(const QColor& c) {
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
// What `fg` drawn at `opacity` over `bg` looks like.
QColor over(const QColor& fg, const QColor& bg, double opacity) {
  return QColor::fromRgbF(static_cast<float>(fg.redF() * opacity + bg.redF() * (1 - opacity)),
                          static_cast<float>(fg.greenF() * opacity + bg.greenF() * (1 - opacity)),
                          static_cast<float>(fg.blueF() * opacity + bg.blueF() * (1 - opacity)));
}
}  // namespace

TEST(ThemeContrast, TextsAndMarksAreReadableOnEverySurface) {
  // The formula on known pairs: white on black is 21:1, a colour on itself 1:1.
  EXPECT_NEAR(contrast(Qt::white, Qt::black), 21.0, 1e-9);
  EXPECT_NEAR(contrast(QColor("#777777"), QColor("#777777")), 1.0, 1e-9);

  ScreenShell shell;
  shell.show();
  QQmlComponent component(shell.engine.get());
  component.setData("import QtQuick\nimport Kiv\nQtObject { property QtObject theme: Theme }", QUrl());
  ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
  std::unique_ptr<QObject> holder(component.create());
  ASSERT_TRUE(holder);
  auto* theme = holder->property("theme").value<QObject*>();
  ASSERT_TRUE(theme);
  const auto colour = [&](const char* name) {
    const QVariant v = theme->property(name);
    EXPECT_TRUE(v.isValid()) << name;
    return v.value<QColor>();
  };
  const double busy = theme->property("busyOpacity").toDouble();
  const struct {
    const char* fg;
    const char* bg;
    double minimum;
    double opacity;  // of the foreground (a dimmed row)
  } pairs[] = {
      // texts on the window, cards and chips
      {"text", "background", 4.5, 1},    {"text", "surface", 4.5, 1},      {"text", "surfaceRaised", 4.5, 1},
      {"textMuted", "background", 4.5, 1}, {"textMuted", "surface", 4.5, 1}, {"textMuted", "surfaceRaised", 4.5, 1},
      {"green", "background", 4.5, 1},   {"green", "surface", 4.5, 1},     {"orange", "background", 4.5, 1},
      {"orange", "surface", 4.5, 1},     {"red", "background", 4.5, 1},    {"red", "surface", 4.5, 1},
      {"red", "surfaceRaised", 4.5, 1},  {"text", "border", 4.5, 1},  // the message bar
      {"textStrong", "greenFill", 4.5, 1},  // filled buttons
      // a row dimmed while its change is applied
      {"text", "surface", 4.5, busy},    {"textMuted", "surface", 4.5, busy},
      // not text: the focus mark next to every surface and fill, the idle face's outline
      {"focus", "background", 3, 1},     {"focus", "surface", 3, 1},       {"focus", "surfaceRaised", 3, 1},
      {"focus", "greenFill", 3, 1},      {"focus", "border", 3, 1},        {"textMuted", "background", 3, 1},
  };
  for (const auto& p : pairs) {
    const QColor bg = colour(p.bg);
    const double ratio = contrast(over(colour(p.fg), bg, p.opacity), bg);
    EXPECT_GE(ratio, p.minimum) << p.fg << " on " << p.bg << " at opacity " << p.opacity;
  }
  EXPECT_GE(theme->property("focusWidth").toInt(), 2);
}
