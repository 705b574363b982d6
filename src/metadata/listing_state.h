// What the marker-listing and extension hooks keep in the context between
// the segments of one header pass.
#pragma once

#include <cstdint>

#include "vornflt/records.h"

namespace vorn {

struct ListingState {
    // The marker listing being served, and the host's value that stopped it.
    const MarkerListRequest* markerRequest;
    int32_t stopResult;
    // The extension read being served; its contents list grows as segments arrive.
    ExtensionRequest* extensionRequest;
    // Index and end, inside its data block, of the stream chunk stored last.
    uint32_t lastStreamIndex;
    uint32_t lastStreamEnd;
    // Stream data never takes more bytes than the file holds.
    uint32_t fileSize;
    uint64_t streamBytes;
};

}  // namespace vorn
