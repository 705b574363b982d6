// A scriptable input source and output sink for the stream tests. Each
// records every call so that tests can say exactly which calls a step makes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frame/codec_context.h"

namespace vorn::test {

struct SourceCall {
    uint32_t position;
    uint32_t requested;
};

// Serves a byte vector like a file: positioned or sequential, at most
// `maxDelivery` bytes a call.
struct FakeSource {
    std::vector<uint8_t> data;
    uint32_t maxDelivery = 65534;
    // Answer every call with no bytes and the error flag set.
    bool flagError = false;
    // Returned (without bytes) by every call when not 0.
    int32_t failWith = 0;
    uint32_t readPosition = 0;
    std::vector<SourceCall> calls;

    // Installs this source as the context's fillInput.
    void Attach(CodecContext* context);
};

struct SinkCall {
    uint32_t position;
    uint32_t count;
    int32_t mode;
};

// Keeps what it is given in `stored` as a file would, handing out windows of
// `windowSize` bytes.
struct FakeSink {
    uint32_t windowSize = 16;
    std::vector<uint8_t> stored;
    uint32_t writePosition = 0;
    bool answerNoWindow = false;
    int32_t failWith = 0;
    int32_t finishResult = 0;
    std::vector<SinkCall> calls;
    std::vector<uint8_t> buffer;

    void Attach(CodecContext* context);
    size_t WriteCalls() const;
};


namespace detail {

// The stream callbacks carry only the context, so each test's fake is found here.
inline FakeSource* activeSource = nullptr;
inline FakeSink* activeSink = nullptr;

inline int32_t FakeFill(CodecContext*, const uint8_t** window, uint32_t position, uint32_t* count, int32_t* errorFlag) {
    FakeSource& source = *activeSource;
    source.calls.push_back({position, *count});
    if (source.failWith != 0) {
        *count = 0;
        return source.failWith;
    }
    if (source.flagError) {
        *count = 0;
        *window = nullptr;
        *errorFlag = 1;
        return 0;
    }
    if (position != kCurrentPosition) {
        source.readPosition = position;
    }
    const auto size = static_cast<uint32_t>(source.data.size());
    const uint32_t available = source.readPosition < size ? size - source.readPosition : 0;
    *count = std::min({*count, source.maxDelivery, available});
    *window = source.data.data() + std::min(source.readPosition, size);
    source.readPosition += *count;
    return 0;
}

inline int32_t FakeFlush(CodecContext*, uint8_t** window, uint32_t position, uint32_t* count, int32_t mode) {
    FakeSink& sink = *activeSink;
    sink.calls.push_back({position, *count, mode});
    if (mode == 6) {
        return sink.finishResult;
    }
    if (sink.failWith != 0) {
        return sink.failWith;
    }
    if (position != kCurrentPosition) {
        sink.writePosition = position;
    }
    if (*count != 0) {
        if (sink.stored.size() < sink.writePosition + *count) {
            sink.stored.resize(sink.writePosition + *count);
        }
        std::memcpy(sink.stored.data() + sink.writePosition, *window, *count);
        sink.writePosition += *count;
    }
    sink.buffer.assign(sink.windowSize, 0xEE);
    *window = sink.answerNoWindow ? nullptr : sink.buffer.data();
    *count = sink.windowSize;
    return 0;
}

}  // namespace detail

inline void FakeSource::Attach(CodecContext* context) {
    detail::activeSource = this;
    Frame(context).fillInput = detail::FakeFill;
}

inline void FakeSink::Attach(CodecContext* context) {
    detail::activeSink = this;
    Window(context).flushOutput = detail::FakeFlush;
}

inline size_t FakeSink::WriteCalls() const {
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [](const SinkCall& call) {
        return call.mode == 0 && call.count != 0;
    }));
}

}  // namespace vorn::test
