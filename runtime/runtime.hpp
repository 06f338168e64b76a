// The native runtime shared by every module of the package.
//
// Compiled into each extension module (no module links against another), it
// is a small library over the CPython C API, one concern per header:
//
//   ref.hpp       Ref, an owning reference (RAII).
//   error.hpp     rt::Error carries a raised Python exception through C++;
//                 `guard` is the one boundary that turns it back into the
//                 interpreter's error state.
//   ops.hpp       throwing helpers: interned names ("x"_id), imports,
//                 attributes, vectorcalls, comparisons, truth, arithmetic,
//                 str.format, lists/tuples/dicts.
//   function.hpp  the function object: Python-exact argument binding,
//                 defaults, bool reduction and exact-type checks,
//                 introspection, method binding.
//   coroutine.hpp coroutine functions: C++20 coroutine bodies driven as
//                 Python coroutine objects, awaiting Python awaitables; what
//                 a body may hold across an await (rt::Kept).
//   statements.hpp `with`, `async with` and `try/finally` as the interpreter
//                 runs them.
//   module.hpp    module initialisation, module state and class building
//                 with `type`.
//   docs.hpp      the documentation table generated from a module's stub,
//                 which the functions and classes of its load take.
//   numbers.hpp   exact fast paths for plain int/float arithmetic, and
//                 num::Value, an operand that stays native while plain.
//
// Module code reads like the Python it replaces: every operation is an
// `Impl` taking the bound arguments and returning an owned result (an
// `async def` twin is an `AsyncImpl`, a coroutine body), and every failure is
// a thrown rt::Error.
#pragma once

#include "coroutine.hpp"
#include "docs.hpp"
#include "error.hpp"
#include "function.hpp"
#include "module.hpp"
#include "numbers.hpp"
#include "ops.hpp"
#include "ref.hpp"
#include "statements.hpp"
