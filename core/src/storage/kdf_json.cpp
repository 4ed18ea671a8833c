// JSON form of KdfParams; the derivation itself is in kdf.cpp. Bounds are not checked here: a
// record outside them still reads, and is refused when its parameters are taken for use.
#include <array>

#include "json.h"
#include "storage/kdf.h"

namespace tarnwick::storage {

namespace {

constexpr std::array<json::Field<KdfParams>, 4> kKdfFields = {
    json::member<KdfParams, &KdfParams::algorithm>("algorithm", true),
    json::member<KdfParams, &KdfParams::m_cost>("m_cost", true),
    json::member<KdfParams, &KdfParams::t_cost>("t_cost", true),
    json::member<KdfParams, &KdfParams::p_cost>("p_cost", true),
};

}  // namespace

void KdfParams::serialize(json::Writer& out) const { json::write_fields(out, kKdfFields, *this); }

json::Value KdfParams::to_value() const {
    json::Value v(json::Value::value_t::object);
    v["algorithm"] = json::String(algorithm.data(), algorithm.size());
    v["m_cost"] = m_cost;
    v["t_cost"] = t_cost;
    v["p_cost"] = p_cost;
    return v;
}

Result<KdfParams, json::Error> KdfParams::read_from(json::PullReader& r) {
    KdfParams p;
    if (auto ok = json::read_fields(r, "KdfParams", kKdfFields, p); !ok.has_value()) return fail(std::move(ok.error()));
    return p;
}

}  // namespace tarnwick::storage
