#pragma once
// Three JPEG thumbnails of each image of a batch (at most 25): large 1280x960
// quality 62 fitted, small 135x135 and tiny 40x40 (qualities 62 and 80)
// cropped to the centre square first when the image is not square and big
// enough; never enlarged. The image's folders are mirrored inside the
// thumbnail folder, and each file is named after the image with "_THINT",
// "_THSML" or "_THTIN" appended.
//
// Images are decoded by the thumbnail maker (CaldrixThumbnailMaker), one
// child per image, running as the image's owner under CPU, memory and time
// limits: a crash, a limit or a bad image gives a trace and no thumbnail, and
// the batch goes on.
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <functional>
#include <utility>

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
    // Limits of one maker run.
    struct Limits {
        int cpuSeconds = 30;
        qint64 memoryBytes = 1LL << 30;
        int wallMs = 60'000;
    };
    static constexpr qint64 kMaxThumbnailBytes = 16LL * 1024 * 1024;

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
    // The local user who reads and decodes the images ("": each image's
    // owner when the daemon is root, else the daemon's own user).
    void setImageOwner(const QString& user) { imageOwner_ = user; }
    // The maker program (default: beside the running program) and its limits.
    static QString defaultMakerProgram();
    void setMakerProgram(const QString& path) { makerProgram_ = path; }
    void setLimits(const Limits& l) { limits_ = l; }

    static bool isSupportedFileType(const QString& path);
    // Adds a supported image; the 25th is written out at once.
    void saveSourceFilesList(const QString& path);
    void writeSourceFilesList();
    int fileCounter() const { return fileCounter_; }

    // Asked before each image: true ends the list without starting another
    // maker (the daemon is stopping); the batch then counts as failed.
    void setStopCheck(std::function<bool()> stop) { stopCheck_ = std::move(stop); }
    bool stoppedEarly() const { return stoppedEarly_; }

    // Rewrites every source list of the folder after renames (old path, new
    // path, tried in this order): a listed image that is gone takes the new
    // path of the first rename whose old path is it or one of its folders and
    // under which it exists. False, the list left as it was, when an image can
    // be neither found nor mapped or there are no renames.
    bool regenarateThumbnailSetWith(const QList<std::pair<QString, QString>>& renames);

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

    // Images of the last `start` that got no thumbnail, with the reason.
    QStringList problems() const { return problems_; }
    int thumbnailsMade() const { return made_; }

private:
    ThumbnailGeneratorDelegate* delegate_ = nullptr;
    QStringList filesListArray_;
    int fileCounter_ = 0;
    QSizeF size1_{1280, 960}, size2_{135, 135}, size3_{40, 40};
    QString destinationFolder_, imageOwner_, makerProgram_;
    Limits limits_;
    QStringList problems_;
    int made_ = 0;
    std::function<bool()> stopCheck_;
    bool stoppedEarly_ = false;
};
