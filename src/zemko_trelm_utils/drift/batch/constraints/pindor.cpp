// zemko_trelm_utils.drift.batch.constraints.pindor
//
// Range, a numeric interval that remembers how many observations it
// summarises, and merge_ranges, which fuses a list of ranges whose gaps are
// small against the overall span and can drop ranges holding too few
// observations.
//
// Bounds and counts go through the interpreter's generic arithmetic and
// comparisons, so ints, floats, array-library scalars and mixes all work;
// plain ints and floats are computed natively (num::Value), with identical
// results.
#include "pindor_docs.hpp"
#include "runtime.hpp"

#include <algorithm>
#include <vector>

using namespace rt::literals;
using rt::Args;
using rt::Ref;
namespace num = rt::num;

namespace {

// Fraction of all observations that a merged range must exceed to survive
// merge_ranges(discard=True).
constexpr double discard_fraction = 0.005;

// ---- Range ----------------------------------------------------------------
//
// Each operation is the Python it replaces: attributes are read and written
// through the generic attribute protocol (so subclasses, properties and
// reassigned attributes behave as in Python, and an instance never grows a
// materialised __dict__), and arithmetic goes through num::Value, which
// computes plain int and float operands natively.

Ref range_init(const Args& a) {
    PyObject* self = a["self"_id];
    PyObject* bounds = a["bounds"_id];
    rt::setattr(self, "min"_id, rt::item(bounds, 0));
    rt::setattr(self, "max"_id, rt::item(bounds, 1));
    rt::setattr(self, "count"_id, a["count"_id]);
    return rt::none();
}

// self.min - threshold <= value <= self.max + threshold, a chained
// comparison: a false lower test is returned as it is (an array scalar stays
// one) and the upper end is then never computed.
Ref range_has(const Args& a) {
    PyObject* self = a["self"_id];
    num::Value value = a["value"_id];
    num::Value threshold = a["threshold"_id];
    num::Value min = rt::getattr(self, "min"_id);
    num::Value low = num::subtract(min, threshold);
    Ref lower_test = num::compare(low, value, Py_LE);
    if (!rt::truthy(lower_test)) return lower_test;
    num::Value max = rt::getattr(self, "max"_id);
    num::Value high = num::add(max, threshold);
    return num::compare(value, high, Py_LE);
}

Ref range_is_close_to(const Args& a) {
    PyObject* self = a["self"_id];
    PyObject* other = a["another_range"_id];
    num::Value threshold = a["threshold"_id];
    {
        num::Value own_min = rt::getattr(self, "min"_id);
        num::Value other_max = rt::getattr(other, "max"_id);
        num::Value shifted = num::add(other_max, threshold);
        if (num::compare_true(own_min, shifted, Py_GT)) return rt::boolean(false);
    }
    num::Value own_max = rt::getattr(self, "max"_id);
    num::Value shifted = num::add(own_max, threshold);
    num::Value other_min = rt::getattr(other, "min"_id);
    return rt::boolean(!num::compare_true(shifted, other_min, Py_LT));
}

// Widens self to cover `another_range` and adds its count; on ties self
// keeps its own bound. Steps already taken stay taken if a later one fails.
Ref range_merge(const Args& a) {
    PyObject* self = a["self"_id];
    PyObject* other = a["another_range"_id];
    {
        Ref other_min = rt::getattr(other, "min"_id);
        Ref own_min = rt::getattr(self, "min"_id);
        bool lower = num::compare_true(other_min, own_min, Py_LT);
        rt::setattr(self, "min"_id, lower ? other_min : own_min);
    }
    {
        Ref other_max = rt::getattr(other, "max"_id);
        Ref own_max = rt::getattr(self, "max"_id);
        bool higher = num::compare_true(other_max, own_max, Py_GT);
        rt::setattr(self, "max"_id, higher ? other_max : own_max);
    }
    num::Value own_count = rt::getattr(self, "count"_id);
    num::Value other_count = rt::getattr(other, "count"_id);
    rt::setattr(self, "count"_id, num::add(own_count, other_count).take());
    return Ref::borrow(self);
}

Ref range_to_json(const Args& a) {
    PyObject* self = a["self"_id];
    Ref primitive = a.global("get_primitive_value"_id);
    Ref low = rt::call(primitive, rt::getattr(self, "min"_id));
    Ref high = rt::call(primitive, rt::getattr(self, "max"_id));
    Ref count = rt::getattr(self, "count"_id);
    return rt::dict({{"min"_id, low}, {"max"_id, high}, {"count"_id, count}});
}

// The text form goes through the object's own to_json, so a subclass that
// redefines to_json changes it too.
Ref range_str(const Args& a) { return rt::to_str(rt::call_method(a["self"_id], "to_json"_id)); }

// ---- merge_ranges -----------------------------------------------------------

// min(r.<name> for r in ranges) (op Py_LT) or max(...) (op Py_GT), with
// every bound read before any is compared; as the interpreter's min() and
// max() do, the first of equal extremes wins.
Ref extreme(PyObject* ranges, PyObject* name, int op) {
    Py_ssize_t size = PyTuple_GET_SIZE(ranges);
    std::vector<Ref> bounds;
    bounds.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) bounds.push_back(rt::getattr(PyTuple_GET_ITEM(ranges, i), name));
    if (bounds.empty()) {
        rt::raise(PyExc_ValueError,
                  op == Py_LT ? "min() iterable argument is empty" : "max() iterable argument is empty");
    }
    Ref best = bounds[0];
    for (std::size_t i = 1; i < bounds.size(); ++i) {
        if (num::compare_true(bounds[i], best, op)) best = bounds[i];
    }
    return best;
}

// sorted(ranges, key=lambda r: r.min): each `min` is read once, in input
// order. When every key is a plain number and none is NaN the keys are
// totally ordered, and any stable sort gives list.sort's order, so they are
// sorted natively; otherwise list.sort compares the keys, which decides
// (and raises) exactly as Python's sort does.
Ref sorted_by_min(PyObject* ranges) {
    Py_ssize_t size = PyTuple_GET_SIZE(ranges);
    std::vector<Ref> keys;
    keys.reserve(static_cast<std::size_t>(size));
    std::vector<std::pair<num::Number, Py_ssize_t>> plain;
    plain.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        keys.push_back(rt::getattr(PyTuple_GET_ITEM(ranges, i), "min"_id));
        num::Number key;
        if (plain.size() == static_cast<std::size_t>(i) && num::read(keys.back(), key) &&
            !std::isnan(key.as_double())) {
            plain.emplace_back(key, i);
        }
    }
    Ref result = rt::steal_checked(PyList_New(size));
    if (plain.size() == static_cast<std::size_t>(size)) {
        std::stable_sort(plain.begin(), plain.end(),
                         [](const auto& x, const auto& y) { return num::compare(x.first, y.first, Py_LT); });
        for (Py_ssize_t k = 0; k < size; ++k) {
            PyList_SET_ITEM(result.get(), k, Py_NewRef(PyTuple_GET_ITEM(ranges, plain[k].second)));
        }
        return result;
    }
    // (key, range) pairs sorted by their first item: the same comparisons as
    // sorting the ranges with the key function.
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyList_SET_ITEM(result.get(), i, rt::tuple(keys[i], PyTuple_GET_ITEM(ranges, i)).release());
    }
    Ref by_key = rt::call(rt::import_from("operator", "itemgetter"), rt::integer(0));
    rt::call_kw(rt::getattr(result, "sort"_id), {}, {{"key"_id, by_key}});
    // list.sort refuses a list changed while it sorts, so `result` holds the
    // same `size` pairs; the keys and ranges stay alive in `keys` and
    // `ranges`, so dropping a pair runs no code.
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* pair = PyList_GET_ITEM(result.get(), i);
        PyList_SET_ITEM(result.get(), i, Py_NewRef(PyTuple_GET_ITEM(pair, 1)));
        Py_DECREF(pair);
    }
    return result;
}

Ref merge_ranges(const Args& a) {
    PyObject* ranges = a["ranges"_id];
    PyObject* buffer = a["buffer"_id];
    PyObject* discard = a["discard"_id];
    PyObject* is_integer = a["is_integer"_id];

    if (rt::length(ranges) == 0) return Ref::borrow(ranges);
    // A private snapshot: callbacks cannot change it under us.
    Ref items = rt::steal_checked(PySequence_Tuple(ranges));
    Ref global_min = extreme(items, "min"_id, Py_LT);
    Ref global_max = extreme(items, "max"_id, Py_GT);

    Ref threshold = rt::multiply(buffer, rt::subtract(global_max, global_min));
    if (rt::truthy(is_integer)) {
        Ref np = a.global("np"_id);
        Ref ceiling = rt::call(rt::getattr(np, "ceil"_id), threshold);
        threshold = rt::steal_checked(PyNumber_Long(ceiling));
    }

    // `result` and `ranges_copy` are lists that callbacks can reach (through
    // gc.get_referrers) and change, as they could in Python: every element
    // is held by a reference of our own while code may run, and the sizes are
    // read afresh.
    Ref result = rt::steal_checked(PyList_New(0));
    Ref ranges_copy = sorted_by_min(items);
    Ref deepcopy;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(ranges_copy.get()); ++k) {
        Ref interval = Ref::borrow(PyList_GET_ITEM(ranges_copy.get(), k));
        // Closeness is tested against the last merged range as it stands, so
        // a chain of near neighbours fuses into one range.
        Py_ssize_t merged = PyList_GET_SIZE(result.get());
        if (merged > 0) {
            Ref last = Ref::borrow(PyList_GET_ITEM(result.get(), merged - 1));
            if (rt::truthy(rt::call_method(last, "is_close_to"_id, interval, threshold))) {
                rt::call_method(last, "merge"_id, interval);
                continue;
            }
        }
        if (!deepcopy) deepcopy = a.global("deepcopy"_id);
        rt::append(result, rt::call(deepcopy, interval));
    }

    if (!rt::truthy(discard)) return result;

    Py_ssize_t size = PyTuple_GET_SIZE(items.get());
    // Appended one by one: a list with empty slots must never be seen by the
    // `count` lookups, which can reach it through gc.get_referrers.
    Ref counts = rt::steal_checked(PyList_New(0));
    for (Py_ssize_t i = 0; i < size; ++i) rt::append(counts, rt::getattr(PyTuple_GET_ITEM(items.get(), i), "count"_id));
    Ref global_count = rt::call(a.global("sum"_id), counts);
    Ref limit = rt::multiply(rt::floating(discard_fraction), global_count);
    Ref kept = rt::steal_checked(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(result.get()); ++i) {
        Ref range = Ref::borrow(PyList_GET_ITEM(result.get(), i));
        if (num::compare_true(rt::getattr(range, "count"_id), limit, Py_GT)) rt::append(kept, range);
    }
    return kept;
}

// ---- the module -------------------------------------------------------------

void load(rt::Module& m) {
    m.import_from("copy", "deepcopy");
    m.import("numpy", "np");
    m.import_from("zemko_trelm_utils.drift.batch.util.constraint_utils", "get_primitive_value");

    m.cls("Range")
        .method({.name = "__init__", .params = {{"self"}, {"bounds"}, {"count"}}, .impl = range_init})
        .method({.name = "has", .params = {{"self"}, {"value"}, {"threshold", 1}}, .impl = range_has})
        .method({.name = "is_close_to",
                 .params = {{"self"}, {"another_range"}, {"threshold", 1}},
                 .impl = range_is_close_to})
        .method({.name = "merge", .params = {{"self"}, {"another_range"}}, .impl = range_merge})
        .method({.name = "to_json", .params = {{"self"}}, .impl = range_to_json})
        .method({.name = "__str__", .params = {{"self"}}, .impl = range_str})
        .method({.name = "__repr__", .params = {{"self"}}, .impl = range_str})
        .build();

    m.function({.name = "merge_ranges",
                .params = {{"ranges"}, {"buffer", 0.1}, {"discard", false}, {"is_integer", false}},
                .impl = merge_ranges});
}

}  // namespace

RT_MODULE(pindor, "zemko_trelm_utils.drift.batch.constraints.pindor", pindor_docs::docs, load)
