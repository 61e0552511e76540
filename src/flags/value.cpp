/*
 * Stores list flags in the caller's vector and tracks whether it still holds the default, which
 * decides if a Set replaces or appends; values of other kinds inherit a SetList that refuses
 * lists.
 */
#include "flags/value.h"

namespace moxel::flags {
namespace {

// Comma-separated texts; the first Set replaces the default, later ones append.
class StringListValue : public Value {
 public:
  explicit StringListValue(std::vector<std::string>* p) : p_(p) {}
  Error Set(std::string_view text) override {
    // With a default of [a], Set("b,c") leaves [b,c] and a following Set("d") leaves [b,c,d].
    if (!changed_) p_->clear();
    changed_ = true;
    auto items = Leaf<std::vector<std::string>>::Parse(text);
    if (!items) return items.error();
    p_->insert(p_->end(), items->begin(), items->end());
    return {};
  }
  std::string String() const override { return Leaf<std::vector<std::string>>::Text(*p_); }
  std::string Type() const override { return std::string(Leaf<std::vector<std::string>>::kName); }
  Error SetList(const std::vector<std::string>& items) override {
    *p_ = items;
    // Counts as the first setting, so a later Set appends to these items instead of clearing them.
    changed_ = true;
    return {};
  }

 protected:
  const void* Storage(const std::type_info& type) const override {
    return type == typeid(std::vector<std::string>) ? p_ : nullptr;
  }

 private:
  std::vector<std::string>* p_;
  bool changed_ = false;
};

}  // namespace

Error Value::SetList(const std::vector<std::string>&) {
  return Error::New("a list where one %s is expected", Type());
}

std::unique_ptr<Value> NewValue(std::vector<std::string>* p) {
  return std::make_unique<StringListValue>(p);
}

}  // namespace moxel::flags
