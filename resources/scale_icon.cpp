// scale_icon: writes an image at one of the square sizes an icon theme keeps.
//
//   scale_icon SOURCE SIZE DESTINATION
//
// The build makes the menu icons from the logo with it, so that the sizes
// always follow the one logo that is kept.

#include <QImage>
#include <QString>

#include <cstdio>

int main(int argc, char* argv[]) {
    if (argc != 4) {
        std::fputs("usage: scale_icon SOURCE SIZE DESTINATION\n", stderr);
        return 2;
    }
    const QString source_path = QString::fromLocal8Bit(argv[1]);
    const QString destination = QString::fromLocal8Bit(argv[3]);
    bool ok = false;
    const int size = QString::fromLocal8Bit(argv[2]).toInt(&ok);
    const QImage source(source_path);
    if (!ok || size < 1 || source.isNull()) {
        std::fprintf(stderr, "scale_icon: cannot make a %s pixel icon of %s\n", argv[2], argv[1]);
        return 1;
    }
    // Averaged over the source's pixels, as a theme's icons are drawn from a
    // larger master; a source that is not square is centred on a clear square.
    const QImage scaled = source.convertToFormat(QImage::Format_ARGB32)
                              .scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage icon(size, size, QImage::Format_ARGB32);
    icon.fill(Qt::transparent);
    for (int y = 0; y < scaled.height(); ++y)
        for (int x = 0; x < scaled.width(); ++x)
            icon.setPixel(x + (size - scaled.width()) / 2, y + (size - scaled.height()) / 2,
                          scaled.pixel(x, y));
    if (!icon.save(destination, "PNG")) {
        std::fprintf(stderr, "scale_icon: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
