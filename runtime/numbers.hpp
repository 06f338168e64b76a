// Exact fast paths for plain numbers.
//
// Module code applies the interpreter's generic arithmetic and comparisons,
// which work for ints, floats and array-library scalars alike. For the
// common case of exact `int` and `float` operands, these helpers compute the
// same results without creating objects. Ints are taken only while they fit
// in 53 bits, so every int-to-float conversion is exact and every int result
// fits in 64 bits; everything else (big ints, bools, subclasses, array
// scalars) goes the generic way.
#pragma once

#include "ops.hpp"

#include <cmath>

namespace rt::num {

struct Number {
    bool is_int;
    long long i;
    double d;

    double as_double() const noexcept { return is_int ? static_cast<double>(i) : d; }
};

constexpr long long exact_int_limit = 1LL << 53;

// Reads an exact int or float; false for anything else.
inline bool read(PyObject* obj, Number& out) noexcept {
    if (PyFloat_CheckExact(obj)) {
        out = {false, 0, PyFloat_AS_DOUBLE(obj)};
        return true;
    }
    if (PyLong_CheckExact(obj)) {
        if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj))) {
            out = {true, static_cast<long long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(obj))), 0};
            return true;
        }
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow != 0 || value > exact_int_limit || value < -exact_int_limit) return false;
        out = {true, value, 0};
        return true;
    }
    return false;
}

// a + b and a - b as Python computes them: int with int stays int, any
// float makes the result a float.
inline Number add(Number a, Number b) noexcept {
    if (a.is_int && b.is_int) return {true, a.i + b.i, 0};
    return {false, 0, a.as_double() + b.as_double()};
}
inline Number subtract(Number a, Number b) noexcept {
    if (a.is_int && b.is_int) return {true, a.i - b.i, 0};
    return {false, 0, a.as_double() - b.as_double()};
}

// a + b for accumulating: false when two ints overflow 64 bits (the caller
// then goes the generic way).
inline bool accumulate(Number& a, Number b) noexcept {
    if (a.is_int && b.is_int) return !__builtin_add_overflow(a.i, b.i, &a.i);
    a = {false, 0, a.as_double() + b.as_double()};
    return true;
}

template <class T>
bool compare_values(T a, T b, int op) noexcept {
    switch (op) {
        case Py_LT: return a < b;
        case Py_LE: return a <= b;
        case Py_EQ: return a == b;
        case Py_NE: return a != b;
        case Py_GT: return a > b;
        default: return a >= b;
    }
}

// Python compares int with float exactly (no rounding of the int); long
// double holds every 64-bit int and every double exactly.
inline bool compare(Number a, Number b, int op) noexcept {
    if (a.is_int && b.is_int) return compare_values(a.i, b.i, op);
    if (!a.is_int && !b.is_int) return compare_values(a.d, b.d, op);
    long double x = a.is_int ? static_cast<long double>(a.i) : a.d;
    long double y = b.is_int ? static_cast<long double>(b.i) : b.d;
    return compare_values(x, y, op);
}

inline Ref to_object(Number n) { return n.is_int ? integer(n.i) : floating(n.d); }

// The truth of `a <op> b`, as `if a < b:` takes it.
inline bool compare_true(PyObject* a, PyObject* b, int op) {
    Number x, y;
    if (read(a, x) && read(b, y)) return compare(x, y, op);
    return rt::compare_true(a, b, op);
}

// An operand of generic arithmetic that stays native while it is a plain
// number: adding, subtracting or comparing two plain operands creates no
// object; anything else is handed to the interpreter's operations, which
// then decide (and raise) exactly as in Python.
class Value {
public:
    // `obj` must outlive the value.
    Value(PyObject* obj) noexcept : object_(obj), plain_(read(obj, number_)) {}
    Value(Ref obj) noexcept : owned_(std::move(obj)), object_(owned_.get()), plain_(read(object_, number_)) {}

    // The operand as an object (a plain result is created on first use).
    PyObject* object() {
        if (object_ == nullptr) {
            owned_ = to_object(number_);
            object_ = owned_.get();
        }
        return object_;
    }
    Ref take() { return Ref::borrow(object()); }

    friend Value add(Value& a, Value& b);
    friend Value subtract(Value& a, Value& b);
    friend Ref compare(Value& a, Value& b, int op);
    friend bool compare_true(Value& a, Value& b, int op);

private:
    explicit Value(Number n) noexcept : number_(n), plain_(true) {}

    Ref owned_;
    PyObject* object_ = nullptr;
    Number number_{};
    bool plain_;
};

// a + b and a - b; ints that would overflow 64 bits go the generic way.
inline Value add(Value& a, Value& b) {
    Number r;
    if (a.plain_ && b.plain_ &&
        (!a.number_.is_int || !b.number_.is_int || !__builtin_add_overflow(a.number_.i, b.number_.i, &r.i))) {
        return Value(a.number_.is_int && b.number_.is_int ? Number{true, r.i, 0} : add(a.number_, b.number_));
    }
    return Value(rt::add(a.object(), b.object()));
}
inline Value subtract(Value& a, Value& b) {
    Number r;
    if (a.plain_ && b.plain_ &&
        (!a.number_.is_int || !b.number_.is_int || !__builtin_sub_overflow(a.number_.i, b.number_.i, &r.i))) {
        return Value(a.number_.is_int && b.number_.is_int ? Number{true, r.i, 0} : subtract(a.number_, b.number_));
    }
    return Value(rt::subtract(a.object(), b.object()));
}

// The outcome of `a <op> b` (True or False for plain operands; whatever the
// operands' comparison returns otherwise).
inline Ref compare(Value& a, Value& b, int op) {
    if (a.plain_ && b.plain_) return boolean(compare(a.number_, b.number_, op));
    return rt::compare(a.object(), b.object(), op);
}
inline bool compare_true(Value& a, Value& b, int op) {
    if (a.plain_ && b.plain_) return compare(a.number_, b.number_, op);
    return rt::compare_true(a.object(), b.object(), op);
}

}  // namespace rt::num
