/*
 * Turns packed bits into a tree of values by walking a list of field descriptions in order.
 * DecodeMap and DecodeStruct set up one DecodeCtx, and the field-list functions call DecodeField
 * for ordinary entries, which reads through ReadRaw and recurses into composites. Struct fields
 * build and return a map, while map fields fill the context's numbered messages. Remembered values
 * are the shared state: a field stores its final value by name, and later fields use it as a
 * length, count, selector or replacement. So the field that remembers must come before those that
 * look it up.
 */
#include "common/bin_to_json/decoder.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <limits>

#include "common/bin_to_json/decode_ctx.h"
#include "common/bin_to_json/string_codec.h"

namespace vek::bin {
namespace {

// Consecutive elements of a counted array that do not move the cursor
// before the array gives up: a legitimate layout never repeats an element of
// no width this often, and a huge remembered count must not spin.
constexpr int kMaxStillElements = 1024;

// Stops at the largest value instead of wrapping: a remembered length of 2^61 bytes would
// otherwise become 0 bits.
uint64_t SatMul8(uint64_t v) {
  return v > std::numeric_limits<uint64_t>::max() / 8
             ? std::numeric_limits<uint64_t>::max()
             : v * 8;
}

// A fixed width wins over a remembered length. A result of 0 makes ReadRaw decode a composite
// straight from the outer cursor.
uint64_t BitsLen(const FieldMeta& f, const DecodeCtx& c) {
  uint64_t fixed = f.FixedBits();
  if (fixed > 0) return fixed;
  if (f.len_d.empty()) return 0;
  int64_t n = c.GetDepend(f.len_d).Int();
  return n <= 0 ? 0 : SatMul8(static_cast<uint64_t>(n));
}

uint64_t LeUint(const Bytes& b) {
  if (b.empty() || b.size() > 8) return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < b.size(); ++i) v |= uint64_t{b[i]} << (8 * i);
  return v;
}

// The sign is taken from the number of bytes, not from the field's bit width: ff gives -1, but
// three bytes ff ff ff give 16777215 and a 4-bit 1111 gives 15.
int64_t LeInt(const Bytes& b) {
  uint64_t v = LeUint(b);
  switch (b.size()) {
    case 1:
      return static_cast<int8_t>(v);
    case 2:
      return static_cast<int16_t>(v);
    case 4:
      return static_cast<int32_t>(v);
    default:
      return static_cast<int64_t>(v);
  }
}

// A reference with no path of its own borrows both path and message number from the field it
// names, looked up in the same scope DecodeField will use.
std::vector<std::string> DecodePath(const FieldMeta& f, const DecodeCtx& c,
                                    int64_t* den) {
  *den = f.de_n;
  const std::string& p = f.path.empty() ? f.de_p : f.path;
  if (p.empty() && f.k_ref) {
    const RefTable* t = f.refs.empty() ? c.refs : &f.refs;
    if (t != nullptr) {
      auto it = t->find(f.ref_key);
      if (it != t->end()) {
        const FieldMeta& r = it->second;
        *den = r.de_n;
        return SplitPath(r.path.empty() ? r.de_p : r.path);
      }
    }
  }
  return SplitPath(p);
}

const std::string& RememberName(const FieldMeta& f, const DecodeCtx& c) {
  return c.encode_union ? f.EnDpN() : f.DeDpN();
}

Map DecodeStructFields(const FieldList& metas, DecodeCtx& c);

// Completes each element of `existing` (a list stored by an earlier array)
// with a body whose length was remembered per element.
Value DecodeLensArray(const FieldMeta& f, DecodeCtx& c, const Value& existing) {
  List list;
  if (const List* l = existing.list()) list = *l;
  const std::string& name = f.lens_array.lens_d;
  // The body's length attribute uses the plain name, so the length kept as "name:i" is put there
  // for one element and erased after it. Body keys replace equal keys of the element.
  for (size_t i = 0; i < list.size(); ++i) {
    Map elem;
    if (const Map* m = list[i].map()) elem = *m;
    (*c.depends)[name] =
        Value(c.GetDepend(fmt::format("{}:{}", name, i)).Int());
    if (f.lens_array.meta) {
      Value body = DecodeField(*f.lens_array.meta, c);
      if (const Map* bm = body.map()) {
        for (const auto& [k, v] : *bm) elem[k] = v;
      }
    }
    c.depends->erase(name);
    list[i] = Value(std::move(elem));
  }
  return Value(std::move(list));
}

Value DecodeArray(const FieldMeta& f, DecodeCtx& c) {
  const ArrayKind& a = f.array;
  bool counted = false;
  int64_t count = 0;
  // A named count wins over a fixed one. Only when neither is set does the array run to the end of
  // the data.
  if (!a.len_d.empty()) {
    counted = true;
    count = c.GetDepend(a.len_d).Int();
  } else if (a.len > 0) {
    counted = true;
    count = a.len;
  }
  const size_t start = c.buf->pos();
  List elems;
  int still = 0;
  for (int64_t i = 0; counted ? i < count : !c.buf->AtEnd(); ++i) {
    ReadCursor before = *c.buf;
    if (!a.meta) break;
    // Such an element delivers its result in the context's messages, so it gets an empty table of
    // its own and its messages become list elements; the outer messages are then put back.
    if (IsDecodeMap(*a.meta, c)) {
      std::map<int64_t, Map> saved = std::move(c.outs);
      c.outs.clear();
      DecodeField(*a.meta, c);
      for (auto& [n, m] : c.outs) elems.emplace_back(std::move(m));
      c.outs = std::move(saved);
    } else {
      elems.push_back(DecodeField(*a.meta, c));
    }
    // Each element's length is moved to "name:i" before the next element can overwrite it;
    // DecodeLensArray looks it up there.
    if (!a.lens_dp_n.empty()) {
      int64_t v = c.GetDepend(a.lens_dp_n).Int();
      c.depends->erase(a.lens_dp_n);
      (*c.depends)[fmt::format("{}:{}", a.lens_dp_n, i)] = Value(v);
    }
    // The element that did not move is already in the list: 01 02 03 read as 2-byte numbers gives
    // 513 and then 3, with the cursor still on 03.
    if (c.buf->SamePlace(before)) {
      if (!counted || ++still >= kMaxStillElements) break;
    } else {
      still = 0;
    }
  }
  if (counted && a.bytes_len > 0 &&
      c.buf->pos() - start < static_cast<uint64_t>(a.bytes_len)) {
    c.buf->SeekByte(start + static_cast<size_t>(a.bytes_len));
  }
  if (a.join.empty()) return Value(std::move(elems));
  std::string joined;
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i) joined += a.join;
    joined += elems[i].Text();
  }
  return Value(std::move(joined));
}

Value DecodeComposite(const FieldMeta& f, DecodeCtx& c) {
  if (f.k_struct) return Value(DecodeStructFields(f.struct_metas, c));
  if (f.k_join) {
    std::string out;
    bool first = true;
    for (const auto& m : f.join_metas) {
      Value v = DecodeField(m, c);
      if (!RememberName(m, c).empty()) continue;
      if (!first) out += f.join_split;
      first = false;
      out += v.Text();
    }
    return Value(std::move(out));
  }
  if (f.k_bytes_join) {
    size_t start = c.buf->pos();
    for (const auto& m : f.bytes_join_metas) DecodeField(m, c);
    auto raw = c.buf->raw().subspan(start, c.buf->pos() - start);
    return Value(HexEncode(raw, f.bytes_join_upper));
  }
  if (f.k_array) return DecodeArray(f, c);
  if (f.k_one_of) {
    auto it = f.one_of_metas.find(c.GetDepend(f.one_of_type_field).Text());
    if (it == f.one_of_metas.end()) return Value();
    return DecodeField(it->second, c);
  }
  if (f.k_union) {
    // Each member reads the same bits through its own cursor, and the field ends where the last
    // member stopped. Byte 21 gives 33 as one number, or 1 and 2 as two 4-bit halves.
    const ReadCursor start = *c.buf;
    ReadCursor* outer = c.buf;
    ReadCursor last = start;
    List vals;
    for (const auto& m : f.union_metas) {
      ReadCursor own = start;
      c.buf = &own;
      Value v = DecodeField(m, c);
      if (!IsDecodeMap(m, c) && RememberName(m, c).empty())
        vals.push_back(std::move(v));
      last = own;
    }
    // The outer cursor must be back before the position is stored, as the context still points at
    // a cursor local to the loop.
    c.buf = outer;
    *c.buf = last;
    return Value(std::move(vals));
  }
  if (f.k_map) return DecodeMapFields(f.map_metas, c);
  return Value();
}

bool IsComposite(const FieldMeta& f) {
  return f.k_struct || f.k_join || f.k_bytes_join || f.k_array || f.k_one_of ||
         f.k_union || f.k_map;
}

// Step 4: the raw value by kind; sets *read when the field counts as read.
Value ReadRaw(const FieldMeta& f, DecodeCtx& c, bool* read) {
  *read = false;
  // A reference counts as read even when the name is unknown, so its de_dft does not replace the
  // null.
  if (f.k_ref) {
    *read = true;
    const FieldMeta* r = c.GetRef(f.ref_key);
    return r == nullptr ? Value() : DecodeField(*r, c);
  }
  if (f.k_bool) {
    Bytes b = c.buf->Read(1);
    *read = !b.empty();
    return Value(*read && (b[0] & 1) != 0);
  }
  if (f.k_f32) {
    *read = c.buf->Check(32);
    Bytes b = c.buf->Read(32);
    float v = 0;
    if (*read) std::memcpy(&v, b.data(), 4);
    return Value(v);
  }
  if (f.k_f64) {
    *read = c.buf->Check(64);
    Bytes b = c.buf->Read(64);
    double v = 0;
    if (*read) std::memcpy(&v, b.data(), 8);
    return Value(v);
  }
  // Nothing is read and the field stays unread, so de_dft replaces even a value found by
  // reference; with a default alone the field is a constant.
  if (f.k_noncode) {
    return f.noncode_ref.empty() ? Value() : c.GetDepend(f.noncode_ref);
  }
  if (f.k_string && f.string_kind.codec == "c") {
    size_t consumed = 0;
    Bytes b = c.buf->ReadCString(&consumed);
    *read = consumed > 0;
    return Value(std::string(b.begin(), b.end()));
  }
  Bytes b = c.buf->Read(BitsLen(f, c));
  *read = !b.empty();
  if (f.k_int) return Value(LeInt(b));
  if (f.k_uint) return Value(LeUint(b));
  if (f.k_string) {
    const std::string& codec = f.string_kind.codec;
    if (codec == "hex") return Value(HexEncode(b, f.string_kind.upper));
    if (codec == "base64") return Value(Base64Encode(b));
    return Value(std::string(b.begin(), b.end()));
  }
  if (f.k_bytes) return Value(std::move(b));
  if (!IsComposite(f)) return Value();
  *read = true;
  // With bytes of its own, the composite cannot read past them and the outer cursor has already
  // moved on: length 3 over 01 02 03 04 leaves 04 for the next field, even if the members use only
  // 01.
  if (b.empty()) return DecodeComposite(f, c);
  ReadCursor sub(b);
  ReadCursor* outer = c.buf;
  c.buf = &sub;
  Value v = DecodeComposite(f, c);
  c.buf = outer;
  return v;
}

Map DecodeStructFields(const FieldList& metas, DecodeCtx& c) {
  Map m;
  for (const auto& f : metas) {
    int64_t den = 0;
    std::vector<std::string> path = DecodePath(f, c, &den);
    if (f.k_lens_array) {
      if (path.empty()) continue;
      PathSet(m, path, DecodeLensArray(f, c, PathGet(m, path)));
      continue;
    }
    Value v = DecodeField(f, c);
    if (!path.empty()) PathSet(m, path, std::move(v));
  }
  return m;
}

}  // namespace

Value DecodeCtx::GetDepend(const std::string& name) const {
  auto it = depends->find(name);
  return it == depends->end() ? Value() : it->second;
}

const FieldMeta* DecodeCtx::GetRef(const std::string& name) const {
  if (refs == nullptr) return nullptr;
  auto it = refs->find(name);
  return it == refs->end() ? nullptr : &it->second;
}

Value DecodeCtx::GetOuts() const {
  if (outs.empty()) return Value();
  if (outs.size() == 1) return Value(outs.begin()->second);
  List l;
  for (const auto& [n, m] : outs) l.emplace_back(m);
  return Value(std::move(l));
}

bool IsDecodeMap(const FieldMeta& f, const DecodeCtx& c, int depth) {
  if (depth > kMaxDepth) return false;
  const RefTable* scope = f.refs.empty() ? c.refs : &f.refs;
  if (f.k_ref) {
    if (scope == nullptr) return false;
    auto it = scope->find(f.ref_key);
    if (it == scope->end()) return false;
    DecodeCtx inner_scope;
    inner_scope.refs = scope;
    inner_scope.depends = c.depends;
    return IsDecodeMap(it->second, inner_scope, depth + 1);
  }
  if (f.k_bool || f.k_f32 || f.k_f64 || f.k_noncode || f.k_int || f.k_uint ||
      f.k_string || f.k_bytes || f.k_struct || f.k_join || f.k_bytes_join ||
      f.k_array) {
    return false;
  }
  if (f.k_one_of) {
    auto it = f.one_of_metas.find(c.GetDepend(f.one_of_type_field).Text());
    return it != f.one_of_metas.end() && IsDecodeMap(it->second, c, depth + 1);
  }
  if (f.k_union)
    return !f.union_metas.empty() &&
           IsDecodeMap(f.union_metas[0], c, depth + 1);
  return f.k_map;
}

// Order matters: zoom and scale work on the raw number, the table on their result, and reference
// and default come last, so a default is not converted. The remembered value is this final one: a
// code 3 translated to Call selects the OneOf member Call.
Value DecodeField(const FieldMeta& f, DecodeCtx& c) {
  if (c.depth >= kMaxDepth) return Value();
  if (f.debug) std::fputs("debugging\n", stdout);
  ++c.depth;
  const RefTable* saved_refs = c.refs;
  if (!f.refs.empty()) c.refs = &f.refs;
  bool read = false;
  Value v = ReadRaw(f, c, &read);
  c.refs = saved_refs;
  --c.depth;

  if (f.zoom > 1) {
    v = Value(v.Number() * f.zoom);
  } else if (f.zoom < -1) {
    v = Value(v.Number() / -f.zoom);
  }
  if (f.scale > 1e-9 || f.scale < -1e-9) v = Value(v.Number() * f.scale);
  const TransTable& table =
      !f.trans.empty() ? f.trans : (c.encode_union ? f.en_t : f.de_t);
  // One lookup only: with 0 to Off and Off to 0 in one table, 0 becomes Off and stays so. A value
  // without an entry is kept.
  if (!table.empty()) {
    auto it = table.find(v.Text());
    if (it != table.end()) v = it->second;
  }
  const std::string& ref_field =
      c.encode_union ? f.en_ref_field : f.de_ref_field;
  // The field's bits have been consumed, but the remembered value replaces them; if it is missing,
  // the field counts as unread and de_dft can apply.
  if (!ref_field.empty()) {
    auto it = c.depends->find(ref_field);
    read = it != c.depends->end();
    v = read ? it->second : Value();
  }
  if (c.encode_union) {
    if (f.en_dft) v = *f.en_dft;
  } else if (!read && f.de_dft) {
    v = *f.de_dft;
  }
  const std::string& name = RememberName(f, c);
  if (!name.empty()) (*c.depends)[name] = v;
  return v;
}

Value DecodeMapFields(const FieldList& metas, DecodeCtx& c) {
  for (const auto& f : metas) {
    int64_t den = 0;
    std::vector<std::string> path = DecodePath(f, c, &den);
    // No path means no place for the value, but decoding still moves the cursor, remembers names
    // and lets a nested map fill its messages.
    if (path.empty()) {
      DecodeField(f, c);
      continue;
    }
    c.outs[den];
    Value v;
    if (f.k_lens_array) {
      v = DecodeLensArray(f, c, PathGet(c.outs[den], path));
    } else {
      v = DecodeField(f, c);
    }
    PathSet(c.outs[den], path, std::move(v));
  }
  return c.GetOuts();
}

DecodeResult DecodeMap(const Layout& layout, std::span<const uint8_t> data) {
  DecodeResult r;
  ReadCursor cur(data);
  DecodeCtx c;
  c.buf = &cur;
  c.depends = &r.remembered;
  r.value = DecodeMapFields(layout.metas, c);
  return r;
}

DecodeResult DecodeStruct(const Layout& layout, std::span<const uint8_t> data) {
  DecodeResult r;
  ReadCursor cur(data);
  DecodeCtx c;
  c.buf = &cur;
  c.depends = &r.remembered;
  r.value = Value(DecodeStructFields(layout.metas, c));
  return r;
}

}  // namespace vek::bin
