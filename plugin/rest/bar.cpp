#include "plugin/rest/bar.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include <rapidjson/reader.h>

#include "plugin/rest/bar_download.h"
#include "plugin/rest/reply_reader.h"
#include "plugin/rest/timestamps.h"

namespace kavory {

using namespace json;

Status readRecord(const Value& o, Bar& b) {
  readText(o, "t", b.t);
  b.time = parseTime(b.t);
  readNumber(o, "o", b.o);
  readNumber(o, "h", b.h);
  readNumber(o, "l", b.l);
  readNumber(o, "c", b.c);
  readInteger(o, "v", b.v);
  return Status::ok();
}

Status readRecord(const Value& o, BarPage& page) {
  readText(o, "next_page_token", page.next_page_token);
  const Value* bars = member(o, "bars");
  if (!bars || !bars->IsArray()) return Status::ok();
  page.bars.reserve(page.bars.size() + bars->Size());
  for (const auto& element : bars->GetArray()) {
    // Bars are read in the reply's order; an element that is not an object is no bar.
    if (!element.IsObject()) continue;
    readRecord(element, page.bars.emplace_back());
  }
  return Status::ok();
}

namespace {

// The parser's events of a page reply into a BarPage, by the member rules of json_members.h and
// the two records above: the first member of each name counts, whatever its type, and a value of
// a type its field does not take leaves the field alone. It stops the parse (and the page goes
// the generic way) at what is no page: a root that is not an object, or one with "message".
class BarPageHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, BarPageHandler> {
 public:
  explicit BarPageHandler(BarPage& page) : page_(page) {}

  bool Default() { return scalar(Scalar{}); }  // null, true, false: no field takes them here
  bool Int(int i) { return scalar({Scalar::Kind::Int, i, 0, static_cast<double>(i), {}}); }
  bool Uint(unsigned u) { return scalar({Scalar::Kind::Uint, 0, u, static_cast<double>(u), {}}); }
  bool Int64(std::int64_t i) { return scalar({Scalar::Kind::Wide, 0, 0, static_cast<double>(i), {}}); }
  bool Uint64(std::uint64_t u) { return scalar({Scalar::Kind::Wide, 0, 0, static_cast<double>(u), {}}); }
  bool Double(double d) { return scalar({Scalar::Kind::Wide, 0, 0, d, {}}); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return scalar({Scalar::Kind::String, 0, 0, 0, std::string_view(s, n)});
  }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (skipped_) return true;
    const std::string_view key(s, n);
    if (place_ == Place::Root) {
      if (key == "message") return false;  // the brokerage's error object
      field_ = claim(key == "bars" ? kBars : key == "next_page_token" ? kToken : kNone, rootSeen_);
    } else {
      field_ = claim(barField(key), barSeen_);
    }
    return true;
  }

  bool StartObject() {
    if (skipped_) return deeper();
    switch (place_) {
      case Place::Start:
        place_ = Place::Root;
        return true;
      case Place::Bars:
        page_.bars.emplace_back();
        barSeen_ = 0;
        place_ = Place::Bar;
        return true;
      default:
        return skipValue();
    }
  }
  bool EndObject(rapidjson::SizeType) {
    if (skipped_) return --skipped_, true;
    if (place_ == Place::Bar) {
      Bar& bar = page_.bars.back();
      bar.time = parseTime(bar.t);
      place_ = Place::Bars;
    } else {
      place_ = Place::Done;
    }
    return true;
  }

  bool StartArray() {
    if (skipped_) return deeper();
    if (place_ == Place::Start) return false;  // a list: no page
    if (place_ == Place::Root && field_ == kBars) {
      place_ = Place::Bars;
      return true;
    }
    return skipValue();
  }
  bool EndArray(rapidjson::SizeType) {
    if (skipped_) return --skipped_, true;
    place_ = Place::Root;  // only the bars' array is entered
    return true;
  }

 private:
  enum class Place { Start, Root, Bars, Bar, Done };
  // The members read: of the root, or of a bar.
  enum Field : unsigned { kNone, kBars, kToken, kT, kO, kH, kL, kC, kV };

  struct Scalar {
    enum class Kind { Other, Int, Uint, Wide, String };
    Kind kind = Kind::Other;
    int i = 0;
    unsigned u = 0;
    double number = 0;  // of any number
    std::string_view text;
  };

  static Field barField(std::string_view key) {
    if (key.size() != 1) return kNone;
    switch (key[0]) {
      case 't':
        return kT;
      case 'o':
        return kO;
      case 'h':
        return kH;
      case 'l':
        return kL;
      case 'c':
        return kC;
      case 'v':
        return kV;
      default:
        return kNone;
    }
  }

  // The field of a member, when it is the first of its name.
  static Field claim(Field field, unsigned& seen) {
    if (field == kNone || (seen & (1u << field))) return kNone;
    seen |= 1u << field;
    return field;
  }

  // The recursive parser takes a stack frame per level: a page nested deeper than a page is goes
  // the generic way, which parses such texts without recursion.
  static constexpr int kMaxSkippedDepth = 100;
  bool deeper() { return ++skipped_ <= kMaxSkippedDepth; }

  // An object or array that no field takes: passed over whole.
  bool skipValue() {
    if (place_ == Place::Start) return false;
    skipped_ = 1;
    field_ = kNone;
    return true;
  }

  bool scalar(const Scalar& value) {
    if (skipped_) return true;
    if (place_ == Place::Start) return false;  // no object
    if (place_ == Place::Bars) return true;    // an element that is no bar
    using Kind = Scalar::Kind;
    const Field field = field_;
    field_ = kNone;
    if (place_ == Place::Root) {
      if (field == kToken && value.kind == Kind::String) page_.next_page_token.assign(value.text);
      return true;
    }
    Bar& bar = page_.bars.back();
    switch (field) {
      case kT:
        if (value.kind == Kind::String) bar.t.assign(value.text);
        break;
      case kO:
        number(value, bar.o);
        break;
      case kH:
        number(value, bar.h);
        break;
      case kL:
        number(value, bar.l);
        break;
      case kC:
        number(value, bar.c);
        break;
      case kV:
        if (value.kind == Kind::Int)
          bar.v = value.i;
        else if (value.kind == Kind::Uint)
          bar.v = static_cast<std::int32_t>(value.u);
        else if (value.kind == Kind::String)
          bar.v = textToInt32(value.text);
        break;
      default:
        break;
    }
    return true;
  }

  static void number(const Scalar& value, double& field) {
    if (value.kind == Scalar::Kind::String)
      field = textToDouble(value.text);
    else if (value.kind != Scalar::Kind::Other)
      field = value.number;
  }

  BarPage& page_;
  Place place_ = Place::Start;
  Field field_ = kNone;  // of the member whose value comes next
  unsigned rootSeen_ = 0;
  unsigned barSeen_ = 0;
  int skipped_ = 0;  // depth inside a value passed over
};

constexpr std::size_t kShortestBar = 60;

}  // namespace

bool readReply(const std::string& text, Response<BarPage>& out) {
  try {
    BarPage page;
    // Room for the bars a page of this length may hold (a bar takes at least about 60 bytes),
    // up to a full page: the records are not moved as the list grows.
    page.bars.reserve(std::min<std::size_t>(text.size() / kShortestBar, kBarPageLimit));
    BarPageHandler handler(page);
    rapidjson::Reader reader;
    // Up to the text's first NUL, as the generic reader's parse.
    rapidjson::StringStream input(text.c_str());
    if (reader.Parse<rapidjson::kParseDefaultFlags>(input, handler)) {
      out.value = std::move(page);
      out.setError(Status::ok());
      return true;
    }
  } catch (const std::exception&) {
    // the generic way says what failed
  }
  return readReply<BarPage>(text, out);
}

}  // namespace kavory
