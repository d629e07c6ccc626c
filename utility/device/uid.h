// Device uids: the text form of a device's 64-bit id, and the process-wide uid
// case mode. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vek::utility {

// The uid text of `id`: its bytes least significant first, two hex digits
// each; 16 digits when byte 6 or 7 is non-zero, else 12. Lower case, or upper
// case once the uid case mode is on. 0xA1B2C3D4E5F6 -> "f6e5d4c3b2a1".
std::string BuildUid(uint64_t id);

// The id of a uid text (either case, an even number of hex digits). 6 bytes
// are extended with two zero bytes; 8 or more bytes give the id of the first 8
// (the rest are ignored). Anything else - invalid hex, 0 to 5 or 7 bytes -
// gives 0.
uint64_t ParseUid(std::string_view uid);

// True exactly for 12 or 16 hex digits (either case).
bool CheckUid(std::string_view uid);

// The uid case mode: off (lower case) at start, switched on at most once by
// the device registry's start, never off again.
bool UidUpperCase();
// Switches the mode from off to on; true when this call switched it, false
// when it was already on.
bool EnableUidUpperCase();

// `uid` in the installation's letter case: upper case while the uid case
// mode is on, else lower case. Every character is converted (ASCII only), so
// "gateway" becomes "GATEWAY" on an upper-case installation.
std::string ToInstallationCase(std::string_view uid);

namespace testing {
// Puts the mode back to off. For tests only: the program never resets it.
void ResetUidCaseMode();
}  // namespace testing

}  // namespace vek::utility
