// Translation between control-system numbers and the router's real numbers,
// as the protocol modules that support it see it. The program adapts the
// profile's indexMapping object with IndexMapOver; tests pass a fake.
#pragma once

#include <cstdint>

namespace kora {

class IndexMap {
  public:
    virtual ~IndexMap() = default;
    // Exact lookups: the router's number for a control-system number; -1 when not mapped.
    virtual int32_t realSource(int32_t koraSource) const = 0;
    virtual int32_t realDest(int32_t koraDest) const = 0;
    // Reverse lookups: the smallest control-system number mapped to the real one; -1 when none.
    virtual int32_t koraSource(int32_t realSource) const = 0;
    virtual int32_t koraDest(int32_t realDest) const = 0;
};

// Any object with the four lookups (such as indexMapping), seen as an IndexMap.
template <class Mapping>
class IndexMapOver : public IndexMap {
  public:
    explicit IndexMapOver(const Mapping& mapping) : mapping_(mapping) {}
    int32_t realSource(int32_t n) const override { return mapping_.realSource(n); }
    int32_t realDest(int32_t n) const override { return mapping_.realDest(n); }
    int32_t koraSource(int32_t n) const override { return mapping_.koraSource(n); }
    int32_t koraDest(int32_t n) const override { return mapping_.koraDest(n); }

  private:
    const Mapping& mapping_;
};

}  // namespace kora
