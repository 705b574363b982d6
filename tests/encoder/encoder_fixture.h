// A codec context set up for encoding, an in-memory sink for what it writes,
// and a splitter that cuts the written JPEG stream into its segments.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "encoder/encoder_setup.h"
#include "frame/context.h"
#include "streams/byte_writer.h"
#include "streams/fake_streams.h"
#include "support/test_support.h"

namespace vorn::test {

struct Segment {
    uint8_t code;
    std::vector<uint8_t> payload;
};

inline uint32_t Be16At(const std::vector<uint8_t>& bytes, size_t at) {
    return static_cast<uint32_t>(bytes.at(at) << 8 | bytes.at(at + 1));
}

inline uint32_t Le16At(const std::vector<uint8_t>& bytes, size_t at) {
    return static_cast<uint32_t>(bytes.at(at) | bytes.at(at + 1) << 8);
}

inline uint32_t Le32At(const std::vector<uint8_t>& bytes, size_t at) {
    return Le16At(bytes, at) | Le16At(bytes, at + 2) << 16;
}

// The markers of a stream up to and including the first SOS (or to the
// end); the bytes after that SOS segment go to `rest`.
inline std::vector<Segment> SplitSegments(const std::vector<uint8_t>& bytes, size_t start = 0,
                                          std::vector<uint8_t>* rest = nullptr) {
    std::vector<Segment> segments;
    size_t at = start;
    while (at + 1 < bytes.size()) {
        EXPECT_EQ(bytes[at], 0xFF) << "at " << at;
        if (bytes[at] != 0xFF) {
            break;
        }
        const uint8_t code = bytes[at + 1];
        if (code == 0xD8 || code == 0xD9 || (code >= 0xD0 && code <= 0xD7)) {
            segments.push_back({code, {}});
            at += 2;
            continue;
        }
        const uint32_t length = Be16At(bytes, at + 2);
        EXPECT_LE(at + 2 + length, bytes.size()) << "segment " << std::hex << int{code};
        const size_t end = std::min(bytes.size(), at + 2 + length);
        segments.push_back({code, std::vector<uint8_t>(bytes.begin() + static_cast<long>(at + 4),
                                                       bytes.begin() + static_cast<long>(end))});
        at = end;
        if (code == 0xDA) {
            if (rest != nullptr) {
                rest->assign(bytes.begin() + static_cast<long>(at), bytes.end());
            }
            break;
        }
    }
    return segments;
}

inline std::vector<uint8_t> Codes(const std::vector<Segment>& segments) {
    std::vector<uint8_t> codes;
    for (const Segment& segment : segments) {
        codes.push_back(segment.code);
    }
    return codes;
}

struct EncodeSetup {
    uint32_t layout;
    uint32_t width;
    uint32_t height;
    uint32_t quality;
    uint32_t containerKind;
    // The first component's precision; 24-bit colour when layout is not grey.
    uint32_t precision = 8;
    uint32_t flags = 0;
};

class EncoderContextTest : public KernelLeakCheck {
protected:
    void SetUp() override {
        KernelLeakCheck::SetUp();
        context = CreateCodecContext();
        ASSERT_NE(context, nullptr);
    }
    void TearDown() override {
        if (context != nullptr) {
            ShutdownCodec(context);
            DestroyCodecContext(context);
        }
        KernelLeakCheck::TearDown();
    }

    // The fields a save path fills before the encoder is started.
    void Load(const EncodeSetup& setup) {
        ResetCodecDefaults(context, setup.layout);
        FrameFields& frame = Frame(context);
        frame.imageWidth = static_cast<int32_t>(setup.width);
        frame.imageHeight = static_cast<int32_t>(setup.height);
        frame.fullHeight = static_cast<int32_t>(setup.height);
        frame.containerKind = setup.containerKind;
        frame.flags |= setup.flags;
        frame.componentBits[0] = setup.precision;
        frame.samplePrecision = setup.precision;
        context->state.proprietary.qualityNumber = setup.quality;
    }

    // Load, then the set-up steps of the encoder start.
    void Configure(const EncodeSetup& setup) {
        Load(setup);
        ASSERT_EQ(ResolveEncoderModel(context), kResultOk);
        ASSERT_EQ(PrepareEncoderTables(context), kResultOk);
    }

    void OpenOutput(uint32_t windowSize = 4096) {
        sink.windowSize = windowSize;
        sink.Attach(context);
        ResetOutputWindow(context);
        uint8_t* pointer = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(OutputControl(context, &pointer, 0, &count, kOutputMoveBy), kResultOk);
    }

    std::vector<uint8_t> Output() {
        uint8_t* pointer = nullptr;
        uint32_t count = 0;
        EXPECT_EQ(OutputControl(context, &pointer, 0, &count, kOutputFlush), kResultOk);
        return sink.stored;
    }

    CodecContext* context = nullptr;
    FakeSink sink;
};

}  // namespace vorn::test
