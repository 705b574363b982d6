// Helpers shared by the test programs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_test_control.h"

namespace vorn::test {

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// A fresh path in the test's temporary folder.
std::string TempPath(const std::string& name);

// The shared corpus folder; empty when it is not present.
std::string CorpusDir();
bool CorpusAvailable();
// Every corpus file (path relative to CorpusDir()), sorted.
std::vector<std::string> CorpusFiles();
std::string TestDataPath(const std::string& name);

// A fixture that checks that a test leaves no kernel block or handle behind.
class KernelLeakCheck : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    uint32_t firstPoolBlocks_ = 0;
    uint32_t secondPoolBlocks_ = 0;
    uint32_t handles_ = 0;
    uint32_t bitmaps_ = 0;
};

}  // namespace vorn::test
