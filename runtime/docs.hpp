// Documentation strings, from each module's stub.
//
// A module's documentation has one source, its stub (<name>.pyi beside the
// module's source), which editors and type checkers read. The build turns
// the stub into a table (scripts/stub_docs.py writes <name>_docs.hpp): the
// module's docstring and, by qualified name ("Range", "Range.has",
// "merge_ranges"), the docstring of every function, class and method the
// stub documents, as the stub writes it. The module hands the table to
// RT_MODULE (module.hpp) in place of its docstring, and every function and
// class that its load makes takes the text of its qualified name, so help()
// shows what the stub says. A name the stub leaves undocumented gets no
// documentation.
#pragma once

#include <span>
#include <string_view>

namespace rt {

struct Doc {
    const char* qualname;
    const char* text;
};

struct Docs {
    const char* module;  // the module's docstring; null for none
    std::span<const Doc> entries;

    // The docstring of `qualname`; null when the stub gives none.
    const char* find(std::string_view qualname) const noexcept {
        for (const Doc& doc : entries) {
            if (qualname == doc.qualname) return doc.text;
        }
        return nullptr;
    }
};

}  // namespace rt
