// Writes the loader's icon at one size, for the hicolor theme.
//   tessiv-scale-icon IN.png SIZE OUT.png
#include <QGuiApplication>
#include <QImage>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: tessiv-scale-icon IN.png SIZE OUT.png\n");
        return 2;
    }
    const QImage in(QString::fromLocal8Bit(argv[1]));
    const int size = std::atoi(argv[2]);
    // atoi gives 0 for text that does not start with a number, so one test covers such a size and
    // a negative one.
    if (in.isNull() || size <= 0) {
        std::fprintf(stderr, "tessiv-scale-icon: cannot read %s or bad size %s\n", argv[1], argv[2]);
        return 1;
    }
    // SIZE is a bounding box: with the aspect ratio kept, a 512x256 picture at size 64 comes out
    // as 64x32.
    const QImage out = in.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (!out.save(QString::fromLocal8Bit(argv[3]), "PNG")) {
        std::fprintf(stderr, "tessiv-scale-icon: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
