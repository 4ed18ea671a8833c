// JSON form of KdfParams; the derivation itself is in kdf.cpp. Bounds are not checked here: a
// record outside them still reads, and is refused when its parameters are taken for use.
#include "storage/kdf.h"

namespace tarnwick::storage {

namespace {
constexpr std::string_view kKeys[] = {"algorithm", "m_cost", "t_cost", "p_cost"};
}  // namespace

void KdfParams::serialize(json::Writer& out) const {
    out.begin_object();
    out.key("algorithm");
    out.string(algorithm);
    out.key("m_cost");
    out.number(m_cost);
    out.key("t_cost");
    out.number(t_cost);
    out.key("p_cost");
    out.number(p_cost);
    out.end_object();
}

json::Value KdfParams::to_value() const {
    json::Value v(json::Value::value_t::object);
    v["algorithm"] = json::String(algorithm.data(), algorithm.size());
    v["m_cost"] = m_cost;
    v["t_cost"] = t_cost;
    v["p_cost"] = p_cost;
    return v;
}

Result<KdfParams, json::Error> KdfParams::deserialize(const json::Value& v) {
    auto rec = TRY(json::Record::open(v, "KdfParams", kKeys));
    KdfParams p;
    p.algorithm = TRY(rec.required("algorithm", json::as_string));
    p.m_cost = TRY(rec.required("m_cost", json::as_u32));
    p.t_cost = TRY(rec.required("t_cost", json::as_u32));
    p.p_cost = TRY(rec.required("p_cost", json::as_u32));
    return p;
}

}  // namespace tarnwick::storage
