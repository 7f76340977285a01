#pragma once

#include "image/flashimage.h"

#include <QList>
#include <QString>

#include <array>
#include <bitset>
#include <cstdint>
#include <span>

namespace quarnel {

class DeviceControl;

/// Extras beyond the window's run; all off by default.
struct RunOptions
{
    /// Times a page is sent again when its answer does not come in time.
    /// With retries on, a read answer counts only when it is a whole read
    /// answer for the page asked for, and answers already waiting when a
    /// page goes out are dropped first.
    int Retries = 0;
    /// Read back and compare without writing.
    bool VerifyOnly = false;
};

/// The first byte in which a page read back differs from the file.
struct PageDifference
{
    int page = 0;
    int offset = 0;          ///< flash offset of that byte
    std::uint8_t device = 0; ///< what the device returned
    std::uint8_t file = 0;   ///< what the file holds
};

struct VerifyReport
{
    bool successful = false;
    bool aborted = false;                ///< the program was closed during the update
    QList<int> unansweredPages;          ///< pages no read answer filled in this run
    QList<PageDifference> differences;   ///< one per differing page, in page order
};

QString noDataText();
QString verifySuccessfulText();
QString verifyFailedText();
QString writeRunText();
QString readRunText();

/// Writes the file image to the device page by page, reads every page back,
/// and compares.
class UpdateRun
{
public:
    UpdateRun(DeviceControl &control, const FlashImage &fileImage, FlashImage &readBackImage,
              RunOptions options = {});

    /// The whole update: write run, read run, compare, result. Discovery is
    /// stopped for it and started again after.
    VerifyReport ButtonUpDateClick();
    /// Writes pages first .. last of the file image. False when a page went
    /// unanswered (after the message) or the program is closing.
    bool WriteRun(int first, int last, const QString &text);
    /// Reads pages first .. last into the read-back image.
    bool ReadRun(int first, int last, const QString &text);
    /// Stores the page that an answer names (reply holds at least 259 bytes:
    /// beyond the answer's length, what earlier frames left).
    void StoreReadPage(std::span<const std::uint8_t> reply, int length);
    /// Success needs a whole read answer in this read run for every page of
    /// the update, and every byte equal to the file's.
    VerifyReport Compare() const;

private:
    bool sendPage(int length, int page);

    DeviceControl &m_control;
    const FlashImage &m_fileImage;
    FlashImage &m_readBackImage;
    RunOptions m_options;
    std::bitset<LastUpdatePage + 1> m_answered;
    std::array<std::uint8_t, 3 + PageSize> m_accepted{};
    int m_acceptedLength = 0;
};

} // namespace quarnel
