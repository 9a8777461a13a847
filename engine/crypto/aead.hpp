#pragma once
// The AEAD primitive lives on the ground floor (base/crypto), so that the
// platform's data protection seals through it as well; the engine keeps
// naming it here, in its own crypto namespace, as it always has.

#include "base/crypto/aead.hpp"

namespace vexo::engine::crypto {

using vexo::crypto::aead_key_size;
using vexo::crypto::aead_nonce_size;
using vexo::crypto::aead_open_detached;
using vexo::crypto::aead_seal_detached;
using vexo::crypto::AeadAlgorithm;
using vexo::crypto::AeadKey;
using vexo::crypto::CryptoError;
using vexo::crypto::CryptoResult;
using vexo::crypto::kAeadTagBytes;

}  // namespace vexo::engine::crypto
