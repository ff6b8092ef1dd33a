#include "engine_config/rule_data.h"

#include <zlib.h>

#include <cstdint>
#include <string_view>

namespace kiv {
namespace {

constexpr std::size_t kMaxFileBytes = 64u << 20;
constexpr std::size_t kMaxBodyBytes = 128u << 20;  // decompressed rule-set body
constexpr std::uint64_t kMaxRules = 1u << 20;
constexpr int kMaxDepth = 32;  // nested logical rules
// The highest rule-set version sing-box 1.12 reads (constant/rule.go RuleSetVersionCurrent; 1.13
// reads 4 too); version 0 is refused after reading (option/rule_set.go Upgrade).
constexpr std::uint8_t kMaxRuleSetVersion = 3;
// The last rule item type that 1.12 knows (common/srs/binary.go ruleItemNetworkIsConstrained).
constexpr std::uint8_t kMaxItemType = 20;
constexpr std::uint8_t kItemFinal = 0xFF;

class Reader {
  public:
    explicit Reader(std::string_view data) : data_(data) {}

    bool byte(std::uint8_t& out) {
        if (pos_ >= data_.size()) return false;
        out = static_cast<std::uint8_t>(data_[pos_++]);
        return true;
    }
    bool skip(std::uint64_t n) {
        if (n > data_.size() - pos_) return false;
        pos_ += static_cast<std::size_t>(n);
        return true;
    }
    bool take(std::uint64_t n, std::string_view& out) {
        if (n > data_.size() - pos_) return false;
        out = data_.substr(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return true;
    }
    // encoding/binary ReadUvarint: at most 10 bytes, the last one at most 1.
    bool uvarint(std::uint64_t& out) {
        out = 0;
        for (int i = 0, shift = 0; i < 10; ++i, shift += 7) {
            std::uint8_t b = 0;
            if (!byte(b)) return false;
            if (b < 0x80) {
                if (i == 9 && b > 1) return false;
                out |= std::uint64_t{b} << shift;
                return true;
            }
            out |= std::uint64_t{b & 0x7Fu} << shift;
        }
        return false;
    }
    bool atEnd() const { return pos_ >= data_.size(); }
    std::size_t remaining() const { return data_.size() - pos_; }

  private:
    std::string_view data_;
    std::size_t pos_ = 0;
};

// compress/zlib as sing-box reads it: whatever decompresses before the stream ends or breaks;
// the parse decides whether that was enough (a broken tail after the last rule goes unnoticed).
std::optional<std::string> inflateBody(std::string_view in) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buf[1 << 16];
    bool ok = true;
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t produced = sizeof buf - zs.avail_out;
        out.append(buf, produced);
        if (out.size() > kMaxBodyBytes || rc == Z_NEED_DICT || rc == Z_MEM_ERROR) {
            ok = false;
            break;
        }
        if (rc != Z_OK || (produced == 0 && zs.avail_in == 0)) break;  // end, corrupt or truncated
    }
    inflateEnd(&zs);
    if (!ok) return std::nullopt;
    return out;
}

bool skipSuccinctSet(Reader& r) {
    // sing common/domain/set.go readSuccinctSet: reserved byte, leaves and label bitmap (uvarint
    // count of big-endian 64-bit words), labels (uvarint length + bytes).
    std::uint8_t reserved = 0;
    std::uint64_t n = 0;
    if (!r.byte(reserved)) return false;
    for (int i = 0; i < 2; ++i) {
        if (!r.uvarint(n) || n > r.remaining() / 8 || !r.skip(n * 8)) return false;
    }
    return r.uvarint(n) && r.skip(n);
}

bool skipStrings(Reader& r) {
    // common/srs/binary.go readRuleItemString: uvarint count, uvarint length + bytes each. Each
    // string takes at least a byte, so a lying count ends at the end of the data.
    std::uint64_t count = 0, len = 0;
    if (!r.uvarint(count)) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!r.uvarint(len) || !r.skip(len)) return false;
    }
    return true;
}

bool skipIpSet(Reader& r) {
    // common/srs/ip_set.go readIPSet: version 1, big-endian uint64 count, then (uvarint length +
    // bytes) of the first and last address of each range.
    std::uint8_t version = 0;
    std::string_view raw;
    if (!r.byte(version) || version != 1 || !r.take(8, raw)) return false;
    std::uint64_t count = 0;
    for (unsigned char c : raw) count = count << 8 | c;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t len = 0;
        for (int end = 0; end < 2; ++end) {
            if (!r.uvarint(len) || (len != 4 && len != 16) || !r.skip(len)) return false;
        }
    }
    return true;
}

bool parseRule(Reader& r, int depth);

bool parseDefaultRule(Reader& r) {
    // common/srs/binary.go readDefaultRule: items until 0xFF and the invert byte.
    for (;;) {
        std::uint8_t item = 0;
        std::uint64_t n = 0;
        if (!r.byte(item)) return false;
        if (item == kItemFinal) return r.byte(item);
        if (item > kMaxItemType) return false;
        switch (item) {
            case 0: case 7: case 9:  // query_type, source_port, port: uint16 lists
                if (!r.uvarint(n) || n > r.remaining() / 2 || !r.skip(n * 2)) return false;
                break;
            case 2: case 16:  // domain matcher, AdGuard matcher
                if (!skipSuccinctSet(r)) return false;
                break;
            case 5: case 6:  // source_ip_cidr, ip_cidr
                if (!skipIpSet(r)) return false;
                break;
            case 18:  // network_type: uint8 list
                if (!r.uvarint(n) || !r.skip(n)) return false;
                break;
            case 19: case 20:  // network_is_expensive, network_is_constrained: no payload
                break;
            default:  // string lists
                if (!skipStrings(r)) return false;
        }
    }
}

bool parseRule(Reader& r, int depth) {
    // common/srs/binary.go readRule, readLogicalRule
    std::uint8_t type = 0;
    if (!r.byte(type)) return false;
    if (type == 0) return parseDefaultRule(r);
    if (type != 1 || depth >= kMaxDepth) return false;
    std::uint8_t mode = 0, invert = 0;
    std::uint64_t count = 0;
    if (!r.byte(mode) || mode > 1 || !r.uvarint(count) || count > kMaxRules) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!parseRule(r, depth + 1)) return false;
    }
    return r.byte(invert);
}

bool uvarintAt(std::string_view data, std::size_t& pos, std::uint64_t& out) {
    Reader r(data.substr(pos));
    if (!r.uvarint(out)) return false;
    pos = data.size() - r.remaining();
    return true;
}

// The fields of one protobuf message, known wire types only; length-delimited fields of number
// `nested` are messages themselves (GeoIP.cidr, GeoSite.domain).
bool validMessage(std::string_view data, int nested) {
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::uint64_t key = 0, value = 0;
        if (!uvarintAt(data, pos, key) || (key >> 3) == 0) return false;
        switch (key & 7) {
            case 0:
                if (!uvarintAt(data, pos, value)) return false;
                break;
            case 1: case 5: {
                const std::size_t size = (key & 7) == 1 ? 8 : 4;
                if (size > data.size() - pos) return false;
                pos += size;
                break;
            }
            case 2:
                if (!uvarintAt(data, pos, value) || value > data.size() - pos) return false;
                if (nested != 0 && static_cast<int>(key >> 3) == nested &&
                    !validMessage(data.substr(pos, static_cast<std::size_t>(value)), 0))
                    return false;
                pos += static_cast<std::size_t>(value);
                break;
            default:
                return false;
        }
    }
    return true;
}

}  // namespace

RuleDataProblem checkSingboxRuleSet(const std::string& bytes) {
    // common/srs/binary.go Read: "SRS", version byte, zlib body with a uvarint rule count.
    if (bytes.size() < 4 || bytes.size() > kMaxFileBytes || bytes.compare(0, 3, "SRS") != 0)
        return RuleDataProblem::malformed;
    const auto version = static_cast<std::uint8_t>(bytes[3]);
    if (version == 0 || version > kMaxRuleSetVersion) return RuleDataProblem::malformed;
    const auto body = inflateBody(std::string_view(bytes).substr(4));
    if (!body) return RuleDataProblem::malformed;
    Reader r(*body);
    std::uint64_t count = 0;
    if (!r.uvarint(count) || count > kMaxRules) return RuleDataProblem::malformed;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!parseRule(r, 0)) return RuleDataProblem::malformed;
    }
    return RuleDataProblem::none;
}

std::optional<std::set<std::string>> geoFileCodes(const std::string& bytes) {
    // common/geodata/geodat_loader.go find walks the list entry by entry (tag byte, varint body
    // length, body) and knows a code only as the body's first field with a one-byte length.
    if (bytes.size() > kMaxFileBytes) return std::nullopt;
    const std::string_view data(bytes);
    std::set<std::string> codes;
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::uint64_t len = 0;
        if (data[pos] != 0x0A) return std::nullopt;  // GeoIPList.entry / GeoSiteList.entry
        ++pos;
        if (!uvarintAt(data, pos, len) || len == 0 || len > data.size() - pos) return std::nullopt;
        const std::string_view body = data.substr(pos, static_cast<std::size_t>(len));
        pos += static_cast<std::size_t>(len);
        if (body.size() < 2 || body[0] != 0x0A) return std::nullopt;
        const auto codeLen = static_cast<unsigned char>(body[1]);
        if (codeLen >= 0x80 || codeLen + 2u > body.size() || !validMessage(body, 2)) return std::nullopt;
        codes.emplace(body.substr(2, codeLen));
    }
    return codes;
}

}  // namespace kiv
