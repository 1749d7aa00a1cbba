// Whether a secret's bytes are still in the memory an object occupied once it has died.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>

// Builds a T in storage of its own, takes a copy of its secret, destroys it and reports whether
// the secret's bytes were there before and are still there after. `secret_of` returns the
// object's secret as an array.
template <class T, class Make, class SecretOf>
std::array<bool, 2> SecretInStorageBeforeAndAfterDeath(Make make, SecretOf secret_of) {
  alignas(T) unsigned char storage[sizeof(T)];
  T* object = new (storage) T(make());
  const auto secret = secret_of(*object);
  const auto found = [&] {
    return std::search(storage, storage + sizeof(T), secret.begin(), secret.end()) !=
           storage + sizeof(T);
  };
  const bool before = found();
  object->~T();
  return {before, found()};
}
