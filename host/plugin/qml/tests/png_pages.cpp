// Cuts a tall screenshot into pages that fit a screen, to look at them:
//
//   streamcask-png-pages IMAGE.png HEIGHT    writes IMAGE-1.png, IMAGE-2.png, ...
#include <QGuiApplication>
#include <QImage>

#include <cstdio>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const int height = argc == 3 ? QString::fromLocal8Bit(argv[2]).toInt() : 0;
    QImage image(argc == 3 ? QString::fromLocal8Bit(argv[1]) : QString());
    if (image.isNull() || height <= 0) {
        std::fprintf(stderr, "usage: %s IMAGE.png HEIGHT\n", argv[0]);
        return 2;
    }
    // The page's end: the last row that is not the background's colour.
    int used = image.height();
    const QRgb background = image.pixel(0, image.height() - 1);
    while (used > 1) {
        bool plain = true;
        for (int x = 0; x < image.width() && plain; ++x) plain = image.pixel(x, used - 1) == background;
        if (!plain) break;
        --used;
    }
    const QString base = QString::fromLocal8Bit(argv[1]).chopped(4);
    for (int top = 0, n = 1; top < used; top += height, ++n) {
        const QString out = QStringLiteral("%1-%2.png").arg(base).arg(n);
        if (!image.copy(0, top, image.width(), std::min(height, used - top)).save(out)) return 1;
        std::printf("%s\n", qPrintable(out));
    }
    return 0;
}
