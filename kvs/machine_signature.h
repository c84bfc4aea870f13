// Machine identity as key material: the machine serial, the logon user's name and the
// 32-character machine signature. Never written out anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/machine_identity.h"

namespace kvs {

inline constexpr size_t kMachineSignatureSize = 33;
inline constexpr const char* kEmptyIdentityValue = "EmptyValue";

// Appends the machine serial; true when one was appended.
bool getMachineSerialNumbers(std::vector<std::string>& out,
                             const platform::MachineIdentitySources& sources = {});
// The process's own user: the user whose home holds the store this process opens.
bool getLogonUserName(std::string& out);

// Always produces a signature. `allSourcesRead`, when given, tells whether both the address and
// the serial were read: only then is the signature the same in every process of this machine.
bool GenerateMachineSignature(char buffer[kMachineSignatureSize]);
bool GenerateMachineSignature(char buffer[kMachineSignatureSize],
                              const platform::MachineIdentitySources& sources,
                              bool* allSourcesRead);

bool getPrimaryMacText(char out[13], const platform::MachineIdentitySources& sources = {});
bool getPlatformSerialText(char out[24], const platform::MachineIdentitySources& sources = {});
char hexDigitChar(int value);
bool md5Base64(const char* text, size_t length, std::string& out);
int base64Encode(const unsigned char* bytes, size_t n, std::string& out);
void fillRandomSignature(char buffer[kMachineSignatureSize]);

// The program's own MD5 (RFC 1321).
struct Md5Context {
  uint32_t state[4];
  uint64_t bitCount;
  unsigned char buffer[64];
};
void md5Init(Md5Context& ctx);
void md5Update(Md5Context& ctx, const unsigned char* data, size_t length);
void md5Transform(uint32_t state[4], const unsigned char block[64]);
void md5Final(Md5Context& ctx, unsigned char digest[16]);

// The process-wide serial list, filled once; safe to call from several threads.
bool ensureMachineSerials();
bool lastMachineSerial(std::string& out);

}  // namespace kvs
