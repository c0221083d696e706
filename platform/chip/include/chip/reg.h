/*
 * A peripheral register: a proxy object whose reads and writes reach the virtual board's model
 * of the peripheral, so that hardware-layer code reads like code for the real chip.
 *
 * Firmware code sees only this header and the block headers beside it: no host type.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The register at `reg` (an address inside chip_peripherals). */
uint32_t chip_reg_read(const void* reg);
void chip_reg_write(void* reg, uint32_t value);

#ifdef __cplusplus
}

class ChipReg {
public:
    ChipReg() = default;
    ChipReg(const ChipReg&) = delete;
    ChipReg& operator=(const ChipReg&) = delete;

    uint32_t read() const { return chip_reg_read(this); }
    void write(uint32_t value) { chip_reg_write(this, value); }
    operator uint32_t() const { return read(); }
    ChipReg& operator=(uint32_t value) {
        write(value);
        return *this;
    }
    ChipReg& operator|=(uint32_t bits) {
        write(read() | bits);
        return *this;
    }
    ChipReg& operator&=(uint32_t bits) {
        write(read() & bits);
        return *this;
    }
    // Read-modify-write of a field: the bits of `mask` take those of `value`.
    void modify(uint32_t mask, uint32_t value) { write((read() & ~mask) | (value & mask)); }
    bool all(uint32_t bits) const { return (read() & bits) == bits; }
    bool any(uint32_t bits) const { return (read() & bits) != 0; }

private:
    uint32_t cell_ = 0; // gives every register its own four bytes; never read
};

static_assert(sizeof(ChipReg) == 4, "registers are 32 bits apart");

// A field of `width` bits at `shift`.
constexpr uint32_t chip_field(uint32_t value, uint32_t shift, uint32_t width = 1) {
    return (value & ((width >= 32 ? 0u : (1u << width)) - 1u)) << shift;
}
constexpr uint32_t chip_mask(uint32_t shift, uint32_t width = 1) {
    return chip_field(0xFFFFFFFFu, shift, width);
}
constexpr uint32_t chip_get(uint32_t reg, uint32_t shift, uint32_t width = 1) {
    return (reg >> shift) & ((width >= 32 ? 0u : (1u << width)) - 1u);
}
#endif
