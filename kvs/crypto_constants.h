// The fixed inputs of the store's cryptography. Values already stored can only be read back
// while these stay exactly as they are; golden tests pin them.
#pragma once

namespace kvs {

// The IV every Crypt uses when none was set, for encryption and decryption alike.
inline constexpr unsigned char kDefaultIV[16] = {0x6B, 0x76, 0x73, 0x2D, 0x69, 0x76, 0x2D, 0x30,
                                                 0x31, 0x9E, 0x37, 0x79, 0xB9, 0x7F, 0x4A, 0x7C};

// The seed of the default key, as decimal text: the same on every machine.
inline constexpr int kDefaultKeySeed = 1879427033;

// Source of the AES key that turns a seed into a store key.
inline constexpr const char kKeyPiece[] = "QuillBrookHarborOxenFalt";

}  // namespace kvs
