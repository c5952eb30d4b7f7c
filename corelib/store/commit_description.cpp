/*
 * Turns a CommitDescription into a compact byte string for the commit feed and back. A Writer
 * appends the fields to one buffer and a Reader takes them off again; the bytes carry no field
 * names or types, so both sides must name the same fields in the same order. The Reader remembers
 * a failed read instead of reporting each one, which lets decode_description judge the whole input
 * once at its end. The two stage functions pass the result, or an empty payload, to
 * sqlite::stage_commit.
 */
#include "corelib/store/commit_description.h"

#include <cstdint>
#include <cstring>

namespace qv::store {
namespace {

// Leads every encoding and is checked before anything else is read. A change to the order or type
// of the fields needs another value here, or bytes in the former layout would be misread.
constexpr unsigned char kVersion = 2;
// Bits of the second byte, telling which optional parts follow: 3 means both, with the change
// first.
constexpr unsigned char kHasChange = 1;
constexpr unsigned char kHasRows = 2;

class Writer {
public:
    void u8(unsigned char v) { out_.push_back(static_cast<char>(v)); }
    // Variable length, seven bits per byte with the lowest first; the high bit says another byte
    // follows. 300 becomes 0xAC 0x02, and values below 128 take one byte.
    void u64(uint64_t v) {
        while (v >= 0x80) {
            out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<char>(v));
    }
    // A negative value wraps to a large unsigned one, so it takes the full ten bytes; i64() of the
    // Reader casts it back unchanged.
    void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
    // The eight bytes in the host's own order, so writer and reader must agree on it.
    void f64(double v) { out_.append(reinterpret_cast<const char*>(&v), sizeof v); }
    void str(std::string_view s) {
        u64(s.size());
        out_.append(s);
    }
    // A presence byte first, which keeps an absent string apart from an empty one.
    void opt(const std::optional<std::string>& s) {
        u8(s ? 1 : 0);
        if (s) str(*s);
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// Reads from a view and copies strings out, so the input has to outlive the Reader but not the
// decoded values.
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}
    bool ok() const { return ok_; }
    bool done() const { return at_ == in_.size(); }
    unsigned char u8() {
        if (at_ >= in_.size()) return fail();
        return static_cast<unsigned char>(in_[at_++]);
    }
    uint64_t u64() {
        uint64_t v = 0;
        // At most ten bytes, shifts 0 to 63. A tenth byte that still asks for another fails the
        // read instead of shifting past the width.
        for (int shift = 0; shift < 64; shift += 7) {
            const unsigned char b = u8();
            if (!ok_) return 0;
            v |= uint64_t{b & 0x7fu} << shift;
            if (!(b & 0x80)) return v;
        }
        return fail();
    }
    int64_t i64() { return static_cast<int64_t>(u64()); }
    double f64() {
        double v = 0.0;
        if (in_.size() - at_ < sizeof v) return fail();
        std::memcpy(&v, in_.data() + at_, sizeof v);
        at_ += sizeof v;
        return v;
    }
    std::string str() {
        const uint64_t n = u64();
        // at_ never passes in_.size(), so the subtraction cannot wrap; comparing n with what is
        // left also holds for a huge n, where at_ + n could overflow.
        if (!ok_ || n > in_.size() - at_) return fail(), std::string();
        std::string s(in_.substr(at_, n));
        at_ += n;
        return s;
    }
    std::optional<std::string> opt() {
        if (u8() == 0) return std::nullopt;
        return str();
    }
    bool flag() { return u8() != 0; }
    // A count of items, each at least one byte: never more than is left.
    size_t count() {
        // Refusing a count larger than the bytes left keeps a corrupt length from driving a loop
        // far beyond the input.
        const uint64_t n = u64();
        if (n > in_.size() - at_) return fail();
        return static_cast<size_t>(n);
    }

private:
    // Moving to the end makes every later read fail too, so callers may go on reading fields
    // without a check. It also makes done() true, which is why done() alone does not prove
    // success.
    unsigned char fail() {
        ok_ = false;
        at_ = in_.size();
        return 0;
    }
    std::string_view in_;
    size_t at_ = 0;
    bool ok_ = true;
};

// Each list is its count followed by its items. read_change must follow any edit made here, field
// by field.
void write_change(Writer& w, const GraphChange& c) {
    w.u8(c.followable ? 1 : 0);
    w.u64(c.chunks.size());
    for (const auto& k : c.chunks) {
        w.str(k.id);
        w.str(k.text);
        w.i64(k.created_at);
        w.f64(k.q_value);
    }
    w.u64(c.edges.size());
    for (const auto& e : c.edges) {
        w.i64(e.id);
        w.str(e.from_id);
        w.str(e.to_id);
        w.str(e.relation);
        w.f64(e.confidence);
        w.opt(e.task_tag);
        w.u64(e.position);
        w.u8(e.retired ? 1 : 0);
        w.opt(e.from_text);
        w.opt(e.to_text);
        w.i64(e.event_time);
        // A list nested in the edge, with its own count, so the next edge starts right after its
        // last entry.
        w.u64(e.between.size());
        for (const auto& b : e.between) {
            w.str(b.relation);
            w.f64(b.confidence);
        }
    }
    w.u64(c.ends.size());
    for (const auto& e : c.ends) {
        w.str(e.id);
        w.u8(e.has_edge ? 1 : 0);
        w.u8(e.has_live_edge ? 1 : 0);
    }
    w.u64(c.facts.size());
    for (const auto& f : c.facts) {
        w.i64(f.id);
        w.str(f.key);
        w.str(f.value);
        w.str(f.scope);
        w.f64(f.confidence);
    }
    w.u64(c.fact_confidences.size());
    for (const auto& f : c.fact_confidences) {
        w.i64(f.id);
        w.f64(f.confidence);
    }
    w.u64(c.meta_links.size());
    for (const auto& l : c.meta_links) {
        w.str(l.from_id);
        w.str(l.to_id);
        w.f64(l.weight);
        w.u64(l.nth);
    }
    w.u64(c.retired_facts.size());
    for (int64_t id : c.retired_facts) w.i64(id);
}

// Mirror of write_change. After a failed read the loops stop, but the item being read is still
// appended with empty or zero fields, so the result counts only if the Reader is still ok at the
// end.
GraphChange read_change(Reader& r) {
    GraphChange c;
    c.followable = r.flag();
    for (size_t n = r.count(); n > 0 && r.ok(); --n) {
        AddedChunk k;
        k.id = r.str();
        k.text = r.str();
        k.created_at = r.i64();
        k.q_value = r.f64();
        c.chunks.push_back(std::move(k));
    }
    for (size_t n = r.count(); n > 0 && r.ok(); --n) {
        ChangedEdge e;
        e.id = r.i64();
        e.from_id = r.str();
        e.to_id = r.str();
        e.relation = r.str();
        e.confidence = r.f64();
        e.task_tag = r.opt();
        e.position = static_cast<size_t>(r.u64());
        e.retired = r.flag();
        e.from_text = r.opt();
        e.to_text = r.opt();
        e.event_time = r.i64();
        for (size_t b = r.count(); b > 0 && r.ok(); --b) {
            LiveAround::Edge live;
            live.relation = r.str();
            live.confidence = r.f64();
            e.between.push_back(std::move(live));
        }
        c.edges.push_back(std::move(e));
    }
    for (size_t n = r.count(); n > 0 && r.ok(); --n) {
        ChunkEdges e;
        e.id = r.str();
        e.has_edge = r.flag();
        e.has_live_edge = r.flag();
        c.ends.push_back(std::move(e));
    }
    for (size_t n = r.count(); n > 0 && r.ok(); --n) {
        GraphFact f;
        f.id = r.i64();
        f.key = r.str();
        f.value = r.str();
        f.scope = r.str();
        f.confidence = r.f64();
        c.facts.push_back(std::move(f));
    }
    for (size_t n = r.count(); n > 0 && r.ok(); --n) {
        ChangedFact f;
        f.id = r.i64();
        f.confidence = r.f64();
        c.fact_confidences.push_back(f);
    }
    for (size_t n = r.count(); n > 0 && r.ok(); --n) {
        RetiredLink l;
        l.from_id = r.str();
        l.to_id = r.str();
        l.weight = r.f64();
        l.nth = static_cast<size_t>(r.u64());
        c.meta_links.push_back(std::move(l));
    }
    for (size_t n = r.count(); n > 0 && r.ok(); --n) c.retired_facts.push_back(r.i64());
    return c;
}

}  // namespace

// A description with neither part is just the two bytes 2 and 0. A present but empty row list
// still sets its bit and writes a zero count, so it decodes as present.
std::string encode_description(const CommitDescription& d) {
    Writer w;
    w.u8(kVersion);
    w.u8((d.change ? kHasChange : 0) | (d.cooccurrence ? kHasRows : 0));
    if (d.change) write_change(w, *d.change);
    if (d.cooccurrence) {
        w.u64(d.cooccurrence->size());
        for (const auto& row : *d.cooccurrence) {
            w.str(row.from_id);
            w.str(row.to_id);
            w.f64(row.weight);
            w.i64(row.rowid);
            w.u8(row.existed ? 1 : 0);
            w.u8(row.appended ? 1 : 0);
        }
    }
    return w.take();
}

std::optional<CommitDescription> decode_description(std::string_view bytes) {
    Reader r(bytes);
    // Empty input ends here as well, since a failed u8() gives 0.
    if (r.u8() != kVersion) return std::nullopt;
    const unsigned char parts = r.u8();
    // An unknown bit would mean a part whose length cannot be told, so the bytes are refused.
    if (parts & ~(kHasChange | kHasRows)) return std::nullopt;
    CommitDescription d;
    if (parts & kHasChange) d.change = read_change(r);
    if (parts & kHasRows) {
        d.cooccurrence.emplace();
        for (size_t n = r.count(); n > 0 && r.ok(); --n) {
            CooccurrenceRow row;
            row.from_id = r.str();
            row.to_id = r.str();
            row.weight = r.f64();
            row.rowid = r.i64();
            row.existed = r.flag();
            row.appended = r.flag();
            d.cooccurrence->push_back(std::move(row));
        }
    }
    // Both tests are needed: ok() catches truncated or corrupt fields, done() catches bytes left
    // over after a complete description.
    if (!r.ok() || !r.done()) return std::nullopt;
    return d;
}

void stage_description(sqlite::Connection& conn, const CommitDescription& description) {
    sqlite::stage_commit(conn, sqlite::FeedKind::Described, encode_description(description));
}

void stage_neutral(sqlite::Connection& conn) { sqlite::stage_commit(conn, sqlite::FeedKind::Neutral, {}); }

}  // namespace qv::store
