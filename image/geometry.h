#pragma once

#include "image/flashimage.h"

namespace quarnel {

/// The shape of a device's flash as an update sees it: the image a file
/// loads into and the pages an update writes and reads back. A second kind
/// of device is a second value of this, not an edit of constants.
struct DeviceGeometry {
    int pageSize = PageSize;
    /// Bytes of the image a file loads into; at most FlashImageSize.
    int imageSize = FlashImageSize;
    int firstUpdatePage = FirstUpdatePage;
    int lastUpdatePage = LastUpdatePage;

    constexpr int imagePages() const { return imageSize / pageSize; }
    constexpr int updatePages() const { return lastUpdatePage - firstUpdatePage + 1; }
    constexpr bool isUpdatePage(int page) const { return page >= firstUpdatePage && page <= lastUpdatePage; }
};

/// The sensor device's loader: 224 pages of 256 bytes from page 0.
inline constexpr DeviceGeometry SensorGeometry{};

static_assert(SensorGeometry.imageSize <= FlashImageSize);
static_assert(SensorGeometry.lastUpdatePage < SensorGeometry.imagePages());

} // namespace quarnel
