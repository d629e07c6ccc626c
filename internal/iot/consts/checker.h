// Validators of submitted device documents (parameters and desired shadows).
//
// A Checker is called as (name, value): `name` is the key of the field being
// checked, or the document's name when a whole document is checked, and every
// failure message begins with it. On success it hands back a normalised copy
// of the value (integers as integers, addresses in their canonical text); on
// failure an Error with code kInternalError (the envelope's default) whose
// message is meant for the client. A checker never throws for its input.
//
// Values are read with the lenient rules of Var (common/core/var.h): integers
// from numbers (truncated), numeric text (decimal, "0x" hexadecimal, or a
// decimal fraction truncated) and true as 1, anything else as 0; text from
// numbers as their decimal form.
//
// Checkers keep no state: one checker may be called from any number of
// threads at once; each call only reads the value it is handed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.h"
#include "common/core/var.h"
#include "common/utils/map/hmap.h"

namespace vek::iot::consts {

using Checker =
    std::function<Result<Json>(std::string_view name, const Json& value)>;

// Field key -> checker of that field.
using CheckerTable = std::map<std::string, Checker, std::less<>>;

// The value read as an integer within min..max (both included), handed back
// as that integer. Error "<name> require <min>~<max>".
Checker int64ScopeChecker(int64_t min, int64_t max);

// The value read as an integer is a member of `set`; handed back as that
// integer. Error "<name> require in [a b ...]" with the members in the order
// of set.Keys().
Checker enumScopeChecker(HMap<int64_t, bool> set);

// The value read as text is at most `max_len` bytes; handed back as that text.
// Error "<name> require max len <max_len>".
Checker stringLenChecker(size_t max_len);

// The value read as text is empty (handed back as "000000000000", whatever
// `bytes`) or exactly 2*bytes hexadecimal digits of either case (handed back
// as given). A length other than 2*bytes and 2*bytes+1: "<name> require len
// <2*bytes>"; a text of those lengths that is no even run of hexadecimal
// digits: "<name> hex format invalid".
Checker hexFixedLenChecker(size_t bytes);

// The value is a list of exactly `len` items; handed back unchanged.
// Error "<name> require len <len>".
Checker arrayFixedLenChecker(size_t len);

// The value read as text is "host:port" with exactly one ":" and a port that
// reads (ParseUint32: 0 for a non-number) at most 65535; the host is not
// looked at. Handed back as that text. Errors "<name> empty", "<name> format
// invalid", "<name> port invalid".
Checker addressChecker();

// The value read as text is empty (handed back as "0.0.0.0") or a dotted
// IPv4 address as Ip2array reads it, handed back as its four bytes in
// decimal joined by ".". Error "<name> format invalid".
Checker ipChecker();

// A document: the value read as an object (anything else reads as none and
// gives an empty object). Every field whose key `fields` names is replaced by
// its checker's result; the first failing field's error is returned. Other
// fields pass unchanged.
Checker mapChecker(CheckerTable fields);

// Each checker in turn, each fed the previous one's result; the first error
// ends the chain.
Checker chainChecker(std::vector<Checker> checkers);

// The static-address rule of a network document. An object with no fields
// (or no object) gives an empty object. While the switch field `switch_key`
// reads false, "ip", "subnetMask", "gateway" and "dns" are each normalised by
// ipChecker. While it reads true, "subnetMask" must be a mask of 1 to 31
// leading one bits, "ip" and "gateway" addresses other than 0.0.0.0 in the
// same subnet; the three are written back in dotted decimal. Errors
// "<field> format invalid" and "the subnet of ip and gateway is not
// consistent".
Checker staticIpChecker(std::string switch_key);

}  // namespace vek::iot::consts
