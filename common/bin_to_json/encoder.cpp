/*
 * Writes a tree of values as packed bits, walking the same kind of field list as the decoder.
 * EncodeMap and EncodeStruct start a context, the list functions pick each field's value out of
 * the input map, and EncodeField converts it and hands it to WriteKind, which recurses into
 * composites. Lengths and counts are filled in afterwards: a named field records where its bits
 * are, and a later field overwrites them once its size is known. So a length field must come
 * before the field it measures. The errors raised here all come from EncodeJoin.
 */
#include "common/bin_to_json/encoder.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/bin_to_json/cursor.h"
#include "common/bin_to_json/decode_ctx.h"
#include "common/bin_to_json/string_codec.h"

namespace vek::bin {
namespace {

struct EncodeMeta {
  size_t byte_offset = 0;
  int bit_offset = 0;
  uint64_t bit_len = 0;
};

// State of one encode call. EncodeField fills depends and written together, but patching a length
// changes only the output bytes, and union members that are decoded add names to depends alone.
struct EncodeCtx {
  WriteCursor buf;
  Map depends;
  std::map<std::string, EncodeMeta> written;
  const RefTable* refs = nullptr;
  int depth = 0;

  Value GetDepend(const std::string& name) const {
    auto it = depends.find(name);
    return it == depends.end() ? Value() : it->second;
  }
  const FieldMeta* GetRef(const std::string& name) const {
    if (refs == nullptr) return nullptr;
    auto it = refs->find(name);
    return it == refs->end() ? nullptr : &it->second;
  }
  // Writes `value` as a 4-byte little-endian number into the field recorded
  // under `name`; nothing when no such field was written. The field's bits
  // are replaced, so a default it was written with cannot corrupt the sum.
  void EncodeUintDepend(const std::string& name, uint64_t value) {
    auto it = written.find(name);
    if (it == written.end()) return;
    uint32_t v = static_cast<uint32_t>(value);
    uint8_t le[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                     static_cast<uint8_t>(v >> 16),
                     static_cast<uint8_t>(v >> 24)};
    buf.Overwrite(it->second.byte_offset, it->second.bit_offset,
                  it->second.bit_len, le);
  }
};

Status EncodeField(const FieldMeta& f, EncodeCtx& c, Value v);

Bytes Le64(uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

// Length attributes for a scalar's bytes; returns the reported width.
uint64_t WriteScalar(const FieldMeta& f, EncodeCtx& c, const Bytes& bytes) {
  uint64_t fixed = f.FixedBits();
  if (fixed > 0) {
    c.buf.Write(bytes, fixed);
    return fixed;
  }
  uint64_t bits = static_cast<uint64_t>(bytes.size()) * 8;
  if (!f.len_d.empty()) {
    // The limit counts bytes and caps both the stored length and the data: 6 bytes with a limit of
    // 4 store 4 and write 32 bits.
    if (f.len_d_limit > 0 && static_cast<uint64_t>(f.len_d_limit) * 8 < bits) {
      bits = static_cast<uint64_t>(f.len_d_limit) * 8;
    }
    c.EncodeUintDepend(f.len_d, bits / 8);
    c.buf.Write(bytes, bits);
    return bits;
  }
  c.buf.Write(bytes, bits);
  return 0;
}

// Length attributes after a composite wrote `wrote` bits.
uint64_t FinishComposite(const FieldMeta& f, EncodeCtx& c, uint64_t wrote) {
  // Padding comes last, since a composite's size is known only after its members: 20 bits in a
  // 4-byte field get 12 zero bits.
  uint64_t fixed = f.FixedBits();
  if (fixed > 0) {
    if (wrote < fixed) c.buf.WriteZeros(fixed - wrote);
    return fixed;
  }
  if (!f.len_d.empty()) {
    uint64_t len = wrote;
    if (f.len_d_limit > 0 && static_cast<uint64_t>(f.len_d_limit) * 8 < len) {
      len = static_cast<uint64_t>(f.len_d_limit) * 8;
    }
    c.EncodeUintDepend(f.len_d, len / 8);
    return len;
  }
  return 0;
}

// True for a field that takes the whole input map instead of the value at its own path. A OneOf is
// judged by a value already remembered, so its type field must be encoded first.
bool IsEncodeMap(const FieldMeta& f, const EncodeCtx& c, int depth = 0) {
  if (depth > kMaxDepth) return false;
  if (f.k_bool || f.k_f32 || f.k_f64 || f.k_int || f.k_uint || f.k_string ||
      f.k_bytes) {
    return false;
  }
  if (f.k_ref) {
    const RefTable* scope = f.refs.empty() ? c.refs : &f.refs;
    if (scope == nullptr) return false;
    auto it = scope->find(f.ref_key);
    return it != scope->end() && IsEncodeMap(it->second, c, depth + 1);
  }
  if (f.k_bytes_join || f.k_struct || f.k_array || f.k_join) return false;
  if (f.k_one_of) {
    auto it = f.one_of_metas.find(c.GetDepend(f.one_of_type_field).Text());
    return it != f.one_of_metas.end() && IsEncodeMap(it->second, c, depth + 1);
  }
  if (f.k_union)
    return !f.union_metas.empty() &&
           IsEncodeMap(f.union_metas[0], c, depth + 1);
  return f.k_map;
}

// Returns at least one piece and keeps empty ones: 1--3 split at - gives 1, an empty piece and 3.
// The separator must not be empty, or the loop would never advance; both callers check this.
std::vector<std::string> SplitText(const std::string& s,
                                   const std::string& sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

Status EncodeMembers(const FieldList& metas, EncodeCtx& c, const Value& input) {
  const Map* m = input.map();
  for (const auto& f : metas) {
    // Input that is not a map, or a field without a path, still gets encoded, from null, so that
    // later fields keep their places.
    const std::string& p = f.path.empty() ? f.en_p : f.path;
    Value v =
        (m != nullptr && !p.empty()) ? PathGet(*m, SplitPath(p)) : Value();
    RETURN_IF_ERROR(EncodeField(f, c, std::move(v)));
  }
  return OkStatus();
}

Status EncodeMapFields(const FieldList& metas, EncodeCtx& c,
                       const Value& input) {
  const Map* m = input.map();
  for (const auto& f : metas) {
    // A nested map shares the input with its parent, as its members carry their own paths. This is
    // asked inside the loop because earlier fields may decide a OneOf.
    if (IsEncodeMap(f, c)) {
      RETURN_IF_ERROR(EncodeField(f, c, input));
      continue;
    }
    const std::string& p = f.path.empty() ? f.en_p : f.path;
    Value v =
        (m != nullptr && !p.empty()) ? PathGet(*m, SplitPath(p)) : Value();
    RETURN_IF_ERROR(EncodeField(f, c, std::move(v)));
  }
  return OkStatus();
}

Status EncodeJoin(const FieldMeta& f, EncodeCtx& c, const Value& v) {
  const std::string text = v.Text();
  if (!f.join_split.empty()) {
    // Members that remember their value take no piece, as they leave no text
    // when decoding, so a decoded join encodes back to the same bytes.
    std::vector<std::string> pieces = SplitText(text, f.join_split);
    size_t next = 0;
    for (const auto& m : f.join_metas) {
      if (!m.EnDpN().empty()) {
        RETURN_IF_ERROR(EncodeField(m, c, Value()));
        continue;
      }
      // A missing piece is an empty string, not null, so en_dft does not step in. Surplus pieces
      // are ignored.
      Value piece =
          next < pieces.size() ? Value(pieces[next]) : Value(std::string());
      ++next;
      RETURN_IF_ERROR(EncodeField(m, c, std::move(piece)));
    }
    return OkStatus();
  }
  // Without a separator the text is cut by width, at two hex digits a byte: a member of 2 bytes
  // takes 4 characters.
  size_t pos = 0;
  bool stopped = false;
  for (const auto& m : f.join_metas) {
    if (stopped) {
      RETURN_IF_ERROR(EncodeField(m, c, Value(std::string())));
      continue;
    }
    if (!m.EnDpN().empty()) {
      RETURN_IF_ERROR(EncodeField(m, c, Value()));
      continue;
    }
    if (m.k_noncode) continue;
    if (!m.k_string)
      return Error(Code::kInvalidConfiguration, "join only support string");
    if (m.string_kind.codec != "hex") {
      return Error(Code::kInvalidConfiguration, "join only support codec hex");
    }
    if (pos >= text.size()) {
      stopped = true;
      RETURN_IF_ERROR(EncodeField(m, c, Value(std::string())));
      continue;
    }
    std::string piece;
    if (m.by_len > 0) {
      uint64_t want = static_cast<uint64_t>(m.by_len) * 2;
      piece = text.substr(pos, static_cast<size_t>(std::min<uint64_t>(
                                   want, text.size() - pos)));
      pos += piece.size();
    } else if (!m.len_d.empty()) {
      piece = text.substr(pos);
    } else {
      return Error(Code::kInvalidConfiguration,
                   "join string ByLen > 0 or LenD != \"\" ");
    }
    RETURN_IF_ERROR(EncodeField(m, c, Value(std::move(piece))));
  }
  return OkStatus();
}

Status EncodeArray(const FieldMeta& f, EncodeCtx& c, const Value& v) {
  const ArrayKind& a = f.array;
  List elems;
  if (!a.join.empty()) {
    for (auto& s : SplitText(v.Text(), a.join))
      elems.emplace_back(std::move(s));
  } else if (const List* l = v.list()) {
    elems = *l;
  }
  const uint64_t start = c.buf.TotalBits();
  size_t n = elems.size();
  // A named count is patched with the real number of elements. A fixed count rules instead: with 3
  // asked and 2 given, the third is encoded from null, and surplus elements are dropped.
  if (!a.len_d.empty()) {
    c.EncodeUintDepend(a.len_d, n);
  } else if (a.len > 0) {
    n = static_cast<size_t>(a.len);
  }
  for (size_t i = 0; i < n; ++i) {
    if (a.meta)
      RETURN_IF_ERROR(
          EncodeField(*a.meta, c, i < elems.size() ? elems[i] : Value()));
    // Files the place of this element's length under its index, before the next element records a
    // new one; EncodeLensArray fetches it from there.
    if (!a.lens_dp_n.empty()) {
      auto it = c.written.find(a.lens_dp_n);
      if (it != c.written.end()) {
        c.written[fmt::format("{}:{}", a.lens_dp_n, i)] = it->second;
        c.written.erase(a.lens_dp_n);
      }
    }
  }
  if ((!a.len_d.empty() || a.len > 0) && a.bytes_len > 0) {
    uint64_t want = static_cast<uint64_t>(a.bytes_len) * 8;
    uint64_t wrote = c.buf.TotalBits() - start;
    if (wrote < want) c.buf.WriteZeros(want - wrote);
  }
  return OkStatus();
}

// Only the first member writes. The others are decoded from the bytes it added, just for the
// values they remember: if it wrote 21, two 4-bit members can remember 1 and 2 for later fields.
Status EncodeUnion(const FieldMeta& f, EncodeCtx& c, const Value& v) {
  if (f.union_metas.empty()) return OkStatus();
  const size_t start = c.buf.bytes().size();
  RETURN_IF_ERROR(EncodeField(f.union_metas[0], c, v));
  const Bytes appended(c.buf.bytes().begin() + static_cast<ptrdiff_t>(start),
                       c.buf.bytes().end());
  for (size_t i = 1; i < f.union_metas.size(); ++i) {
    ReadCursor cur(appended);
    DecodeCtx d;
    d.buf = &cur;
    // Shares the encoder's own values, so later OneOf and reference lookups find the names. The
    // depth is carried over too, so both recursions count towards one limit.
    d.depends = &c.depends;
    d.encode_union = true;
    d.refs = c.refs;
    d.depth = c.depth;
    DecodeField(f.union_metas[i], d);
  }
  return OkStatus();
}

Status EncodeLensArray(const FieldMeta& f, EncodeCtx& c, const Value& v) {
  const List* l = v.list();
  if (l == nullptr) return OkStatus();
  const std::string& name = f.lens_array.lens_d;
  for (size_t i = 0; i < l->size(); ++i) {
    // Body i finds its length field under the plain name, as its own length attribute expects.
    // When there is no record the name is erased, so no element patches the length of another.
    auto it = c.written.find(fmt::format("{}:{}", name, i));
    if (it != c.written.end()) {
      c.written[name] = it->second;
    } else {
      c.written.erase(name);
    }
    if (f.lens_array.meta)
      RETURN_IF_ERROR(EncodeField(*f.lens_array.meta, c, (*l)[i]));
    c.written.erase(name);
  }
  return OkStatus();
}

// Step 8: writes by kind; returns the reported width in bits.
Result<uint64_t> WriteKind(const FieldMeta& f, EncodeCtx& c, const Value& v) {
  if (f.k_bool) {
    uint8_t b = v.Bool() ? 1 : 0;
    c.buf.Write({&b, 1}, 1);
    return uint64_t{1};
  }
  if (f.k_f32) {
    float x = static_cast<float>(v.Number());
    uint8_t b[4];
    std::memcpy(b, &x, 4);
    c.buf.Write(b, 32);
    return uint64_t{32};
  }
  if (f.k_f64) {
    double x = v.Number();
    uint8_t b[8];
    std::memcpy(b, &x, 8);
    c.buf.Write(b, 64);
    return uint64_t{64};
  }
  if (f.k_int) return WriteScalar(f, c, Le64(static_cast<uint64_t>(v.Int())));
  if (f.k_uint) return WriteScalar(f, c, Le64(v.Uint()));
  if (f.k_string) {
    // The codec can come from a remembered value, so code_field must name a field encoded before
    // this one.
    const std::string codec =
        f.string_kind.code_field.empty()
            ? f.string_kind.codec
            : c.GetDepend(f.string_kind.code_field).Text();
    const std::string text = v.Text();
    Bytes b;
    if (codec == "hex") {
      b = HexDecode(text);
    } else if (codec == "base64") {
      b = Base64Decode(text);
    } else {
      b.assign(text.begin(), text.end());
      // The terminator counts as data, so a length stored for ab is 3.
      if (codec == "c") b.push_back(0);
    }
    return WriteScalar(f, c, b);
  }
  if (f.k_bytes) return WriteScalar(f, c, v.AsBytes());

  const uint64_t start = c.buf.TotalBits();
  bool composite = true;
  if (f.k_ref) {
    if (const FieldMeta* r = c.GetRef(f.ref_key))
      RETURN_IF_ERROR(EncodeField(*r, c, v));
  } else if (f.k_bytes_join) {
    Bytes b = HexDecode(v.Text());
    c.buf.Write(b, static_cast<uint64_t>(b.size()) * 8);
  } else if (f.k_struct) {
    RETURN_IF_ERROR(EncodeMembers(f.struct_metas, c, v));
  } else if (f.k_array) {
    RETURN_IF_ERROR(EncodeArray(f, c, v));
  } else if (f.k_join) {
    RETURN_IF_ERROR(EncodeJoin(f, c, v));
  } else if (f.k_one_of) {
    auto it = f.one_of_metas.find(c.GetDepend(f.one_of_type_field).Text());
    if (it != f.one_of_metas.end())
      RETURN_IF_ERROR(EncodeField(it->second, c, v));
  } else if (f.k_union) {
    RETURN_IF_ERROR(EncodeUnion(f, c, v));
  } else if (f.k_map) {
    RETURN_IF_ERROR(EncodeMapFields(f.map_metas, c, v));
  } else if (f.k_lens_array) {
    RETURN_IF_ERROR(EncodeLensArray(f, c, v));
  } else {
    composite = false;
  }
  if (composite) return FinishComposite(f, c, c.buf.TotalBits() - start);
  // NonCode or no kind: only the declared width, as zero bits.
  uint64_t fixed = f.FixedBits();
  if (fixed > 0) c.buf.WriteZeros(fixed);
  return fixed;
}

// Halves go away from zero, 2.5 to 3 and -2.5 to -3. Rounding is needed because the division is
// inexact: 0.3 / 0.1 falls just below 3.
double RoundHalfAway(double d) { return std::round(d); }

// Undoes the decoder's steps: the default comes early here, so it is converted like any input, and
// the table comes last. The remembered value is the translated one: with Call mapped to 5, a OneOf
// looks for 5.
Status EncodeField(const FieldMeta& f, EncodeCtx& c, Value v) {
  if (c.depth >= kMaxDepth) return OkStatus();
  if (f.debug) std::fputs("debugging\n", stdout);
  if (!f.en_ref_field.empty()) v = c.GetDepend(f.en_ref_field);
  if (v.IsNull() && f.en_dft) v = *f.en_dft;
  // 30 with zoom 10 is written as 3, and 0.5 with zoom -4 as 2.
  if (f.zoom > 1) {
    v = Value(RoundHalfAway(v.Number() / f.zoom));
  } else if (f.zoom < -1) {
    v = Value(RoundHalfAway(v.Number() * -f.zoom));
  }
  if (f.scale > 1e-9 || f.scale < -1e-9)
    v = Value(RoundHalfAway(v.Number() / f.scale));
  const TransTable& table = !f.trans.empty() ? f.trans : f.en_t;
  if (!v.IsNull() && !table.empty()) {
    auto it = table.find(v.Text());
    if (it != table.end()) v = it->second;
  }
  const size_t start_bytes = c.buf.bytes().size();
  const int start_bit = c.buf.bit_offset();
  const RefTable* saved_refs = c.refs;
  if (!f.refs.empty()) c.refs = &f.refs;
  ++c.depth;
  Result<uint64_t> width = WriteKind(f, c, v);
  --c.depth;
  c.refs = saved_refs;
  if (!width) return width.error();
  const std::string& name = f.EnDpN();
  if (!name.empty()) {
    EncodeMeta meta;
    // A start in mid-byte lies in the last byte already present: after 10 bits there are 2 bytes
    // and offset 2, so the field starts at byte 1, bit 2.
    meta.byte_offset = start_bit != 0 ? start_bytes - 1 : start_bytes;
    meta.bit_offset = start_bit;
    meta.bit_len = *width;
    c.written[name] = meta;
    c.depends[name] = std::move(v);
  }
  return OkStatus();
}

}  // namespace

Result<Bytes> EncodeMap(const Layout& layout, const Value& input) {
  EncodeCtx c;
  RETURN_IF_ERROR(EncodeMapFields(layout.metas, c, input));
  return c.buf.Take();
}

Result<Bytes> EncodeStruct(const Layout& layout, const Value& input) {
  EncodeCtx c;
  // Unlike in EncodeMap, a top-level Map field gets the value at its own path, not the whole
  // input.
  RETURN_IF_ERROR(EncodeMembers(layout.metas, c, input));
  return c.buf.Take();
}

}  // namespace vek::bin
