// Dequantisation tables prepared through the decoder mode, released after the test.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kernels/quant_tables.h"
#include "vornflt/result_codes.h"
#include "support/test_support.h"

namespace vorn::test {

using ZigzagQuantisers = std::array<uint32_t, 64>;

inline ZigzagQuantisers UniformQuantisers(uint32_t q) {
    ZigzagQuantisers table;
    table.fill(q);
    return table;
}

class DequantTest : public KernelLeakCheck {
protected:
    // Tables are released before the base TearDown, so none is still held when the base class
    // runs. The loop binds by reference because the release call takes the address of the stored
    // pointer.
    void TearDown() override {
        for (void*& table : tables_) {
            ReleaseQuantTable(&table);
        }
        KernelLeakCheck::TearDown();
    }

    // The fixture keeps ownership. A failed call is only reported, so a caller may still receive
    // null.
    const DequantTable* Prepare(const ZigzagQuantisers& quantisers) {
        void* table = nullptr;
        EXPECT_EQ(PrepareQuantTable(nullptr, kQuantModeDecoder, quantisers.data(), &table), kResultOk);
        tables_.push_back(table);
        return static_cast<const DequantTable*>(table);
    }

private:
    std::vector<void*> tables_;
};

}  // namespace vorn::test
