/*
 * Wipes through sodium_memzero, so that WipedBytes.h need not include sodium.h.
 */
#include "WipedBytes.h"

#include <sodium.h>

void WipeBytes(void* data, std::size_t size) noexcept {
  sodium_memzero(data, size);
}
