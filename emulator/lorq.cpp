// libvexo_form_lorq_request: what the fiscal storage does for the goods-information terminal,
// encrypting or decrypting its data. The emulator stands in with a reversible XOR keystream
// derived from the storage's serial number, the protocol type and a nonce; it is not cryptography.
//
// In: 66337 data to encrypt or 66338 data to decrypt (exactly one), 66339 protocol type (0 or 1),
// 66340 nonce (optional). Out: 66336 the result; on encryption also 66340, the nonce used, which
// decryption needs back. Encryption without a nonce draws a fresh one.

#include <array>

#include "emulator/instance.h"

namespace emulator {
namespace {

std::uint64_t fnv1a(std::span<const std::uint8_t> bytes, std::uint64_t hash = 14695981039346656037ull) {
  for (std::uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
  return hash;
}

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

Bytes transform(const Bytes& data, const std::string& fnSerial, unsigned protocol, const Bytes& nonce) {
  const Bytes serial(fnSerial.begin(), fnSerial.end());
  std::uint64_t state = fnv1a(nonce, fnv1a(serial)) ^ (protocol + 1) * 0x100000001B3ull;
  Bytes out(data.size());
  std::uint64_t word = 0;
  for (std::size_t k = 0; k < data.size(); ++k) {
    if (k % 8 == 0) word = splitmix64(state);
    out[k] = data[k] ^ static_cast<std::uint8_t>(word >> (8 * (k % 8)));
  }
  return out;
}

Bytes nextNonce(Instance& i) {
  const std::uint64_t n = ++i.lorqNonces;
  Bytes nonce(8);
  for (std::size_t k = 0; k < nonce.size(); ++k) nonce[k] = static_cast<std::uint8_t>(n >> (56 - 8 * k));
  return nonce;
}

}  // namespace

Outcome formLorqRequest(Instance& i) {
  EMULATOR_TRY(i.reg.requireConnection());
  auto protocol = i.params.number(param::LorqProtocol, 0);
  EMULATOR_TRY(protocol);
  if (*protocol > 1) return badParam(param::LorqProtocol);
  const bool encrypt = i.params.input(param::LorqEncrypt) != nullptr;
  const bool decrypt = i.params.input(param::LorqDecrypt) != nullptr;
  if (!encrypt && !decrypt) return missingParam(param::LorqEncrypt);
  if (encrypt && decrypt) return fail(Code::BadParam, "Заданы оба параметра 66337 и 66338");
  auto data = i.params.bytes(encrypt ? param::LorqEncrypt : param::LorqDecrypt);
  EMULATOR_TRY(data);
  Bytes nonce;
  if (i.params.input(param::LorqExtra)) {
    auto given = i.params.bytes(param::LorqExtra);
    EMULATOR_TRY(given);
    nonce = std::move(*given);
  } else if (encrypt) {
    nonce = nextNonce(i);
  }
  i.params.setOutput(param::LorqResult, transform(*data, i.settings.identity.serialNumberFn, *protocol, nonce));
  if (encrypt) i.params.setOutput(param::LorqExtra, nonce);
  return {};
}

}  // namespace emulator
