#pragma once
// Three JPEG thumbnails of each image of a batch (at most 25), made with Qt's
// image readers in the daemon: large 1280x960 quality 62 fitted, small 135x135
// and tiny 40x40 (qualities 62 and 80) cropped to the centre square first when
// the image is not square and big enough; never enlarged. The image's folders
// are mirrored inside the thumbnail folder, and each file is named after the
// image with "_THINT", "_THSML" or "_THTIN" appended.
//
// The image is read with its owner's rights (never root's), without following
// a link, and decoded from memory with the reader the extension names; images
// that are too big, truncated or not what their name says get no thumbnail and
// the batch goes on.
#include <QSizeF>
#include <QString>
#include <QStringList>

class ThumbnailGenerator;

class ThumbnailGeneratorDelegate {
public:
    virtual ~ThumbnailGeneratorDelegate() = default;
    virtual void didThumbnailGeneratorStarted(ThumbnailGenerator*) {}
    virtual void didThumbnailGeneratorFinished(ThumbnailGenerator*) {}
    virtual void didThumbnailGenerationFailed(ThumbnailGenerator*) {}
};

class ThumbnailGenerator {
public:
    static constexpr int kBatchSize = 25;
    static constexpr qint64 kMaxImageBytes = 128LL * 1024 * 1024;
    static constexpr qint64 kMaxImagePixels = 100LL * 1000 * 1000;

    ThumbnailGenerator();

    void setDelegate(ThumbnailGeneratorDelegate* d) { delegate_ = d; }
    void setInternediateSize1(QSizeF s) { size1_ = s; }
    void setIntermediateSize2(QSizeF s) { size2_ = s; }
    void setIntermediateSize3(QSizeF s) { size3_ = s; }
    QSizeF intermediateSize1() const { return size1_; }
    QSizeF intermediateSize2() const { return size2_; }
    QSizeF intermediateSize3() const { return size3_; }
    void setDestinationFolder(const QString& f) { destinationFolder_ = f; }
    QString destinationFolder() const { return destinationFolder_; }
    // The local user whose rights read the images ("" = the daemon's own).
    void setImageOwner(const QString& user) { imageOwner_ = user; }

    static bool isSupportedFileType(const QString& path);
    // Adds a supported image; the 25th is written out at once.
    void saveSourceFilesList(const QString& path);
    void writeSourceFilesList();
    int fileCounter() const { return fileCounter_; }

    void generateThumbnailsSync() { start(); }
    void start();

    // The mirrored folder of an image inside the thumbnail folder, made when
    // missing, with a trailing "/"; "" when it cannot be made.
    QString createDestinationHeirarchy(const QString& imagePath) const;

    struct ImageResult {
        bool ok = false;
        QString why;
        int thumbnails = 0;
    };
    // The three thumbnails of one image (public for the tests and the benchmark).
    ImageResult makeThumbnails(const QString& imagePath, const QString& outputBase) const;

private:
    ImageResult makeThumbnailsHere(const QString& imagePath, const QString& outputBase) const;

public:
    // Images of the last `start` that got no thumbnail, with the reason.
    QStringList problems() const { return problems_; }
    int thumbnailsMade() const { return made_; }

private:
    ThumbnailGeneratorDelegate* delegate_ = nullptr;
    QStringList filesListArray_;
    int fileCounter_ = 0;
    QSizeF size1_{1280, 960}, size2_{135, 135}, size3_{40, 40};
    QString destinationFolder_, imageOwner_;
    QStringList problems_;
    int made_ = 0;
};
