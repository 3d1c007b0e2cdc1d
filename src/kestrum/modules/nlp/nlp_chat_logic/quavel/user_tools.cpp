// User-defined tools: each row of nl_tools.csv (name, description) becomes a structured tool that the
// configured chat model plays, given the tool's name and description as its instructions.
#include <string>

#include "agent_tools.hpp"
#include "kestrum/native/interned_text.hpp"

namespace kestrum::quavel {

namespace {

// Turns a CSV file into callable tools in two stages, both exposed as methods of a Python class
// created at load. The first stage picks one file from three candidate places and returns its rows
// as dicts; the second wraps each dict in a structured tool whose function carries that row's name
// and description as default arguments. The model is not touched while tools are built:
// run_user_tool obtains it and runs a prompt each time a tool is called. Failures to read the file
// or build a tool are logged and shorten the result instead of raising.
py::object os_path() { return loaded_module("os").attr(KS("path")); }

// The packaged nlp folder: the parent of the folder that holds this module's file.
py::object package_nlp_folder() {
    py::object path = os_path();
    // For a module file /a/nlp/quavel/x.py, here is /a/nlp/quavel and the result is /a/nlp.
    py::object here = path.attr(KS("dirname"))(path.attr(KS("abspath"))(loaded_module(kModuleName).attr(KS("__file__"))));
    return path.attr(KS("dirname"))(here);
}

// Only the first existing file is read: candidates are not merged, and a file that cannot be read
// gives an empty list without trying the next one.
py::list definitions(const py::object& self, const py::object& df_dir_id, const py::object& assets_dir) {
    (void)self;
    py::object path = os_path();
    py::object rel = path.attr(KS("join"))(df_dir_id, "nl_tools.csv");
    py::list candidates;
    // A relative assets_dir is taken from the working directory. With the defaults the first two
    // candidates are ../config/nl_tools/nl_tools.csv and config/nl_tools/nl_tools.csv below that
    // directory.
    candidates.append(path.attr(KS("join"))(assets_dir, rel));
    candidates.append(path.attr(KS("join"))(loaded_module("os").attr(KS("getcwd"))(), "config", rel));
    candidates.append(path.attr(KS("join"))(package_nlp_folder(), "config", rel));
    py::object found = py::none();
    for (py::handle c : candidates)
        if (truthy(path.attr(KS("exists"))(c))) {
            found = py::reinterpret_borrow<py::object>(c);
            break;
        }
    py::list out;
    if (found.is_none()) {
        log(2, "No nl_tools.csv found in any of:", candidates);
        return out;
    }
    py::object pandas = loaded_module("pandas");
    py::object df;
    try {
        // Turning off missing-value handling and reading as str keeps cells as written: "NA" stays
        // text, an empty cell is "" and "007" keeps its zeros. The first line of the file is
        // consumed as the header.
        df = pandas.attr(KS("read_csv"))(found, py::arg("keep_default_na") = false, py::arg("na_filter") = false,
                                     py::arg("dtype") = py::str("str"), py::arg("encoding") = "utf-8");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log(1, "An error has occurred in get_user_defined_tools_definitions.");
        log(1, "Could not read nl_tools.csv at:", found, e.value());
        return out;
    }
    try {
        py::list names;
        names.append("name");
        names.append("description");
        // Renames by position, so in a two-column file the name must come first whatever the
        // header says. pandas raises if the number of columns is not two.
        df.attr(KS("columns")) = names;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log(1, "An error has occurred in get_user_defined_tools_definitions.");
        log(1, "Could not read nl_tools.csv at:", found, e.value());
        // A file with the columns name, description and note fails the renaming but is still used,
        // because both needed columns can be found by their own headers.
        py::object columns = py::list(df.attr(KS("columns")));
        if (!columns.contains("name") || !columns.contains("description")) return out;
    }
    py::list names = df[py::str("name")].attr(KS("tolist"))();
    py::list descriptions = df[py::str("description")].attr(KS("tolist"))();
    const Py_ssize_t n = py::len(names);
    // Rows keep file order and duplicate names are not removed.
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::dict d;
        d["name"] = names[i];
        d["description"] = descriptions[i];
        out.append(d);
    }
    return out;
}

py::str run_user_tool(const py::object& input_str, const py::object& tool_name, const py::object& tool_description) {
    log(0, py::str("LLM-based Tool '") + py::str(tool_name) + py::str("' called with input: '") + py::str(input_str) +
               py::str("'"));
    // Obtained on each call and not when the tool is built; the first element of the returned
    // tuple is the model.
    py::object llm = dep("obtain_chat_llm")().cast<py::tuple>()[0];
    py::object messages = loaded_module("langchain_core.messages");
    py::list parts;
    // Built as a finished message and not as a template string, so braces in a description or in
    // the user's input are not read as template variables. This is also why invoke can be given an
    // empty dict below.
    parts.append(messages.attr(KS("SystemMessage"))(
        py::str("You are a helpful assistant. Your task is to act as a specific tool based on its description. The "
                "tool's name is '") +
        py::str(tool_name) + py::str("'. The tool's description is: '") + py::str(tool_description) +
        py::str("'.\n\nGiven the user's input, provide the output as described by the tool. Only output the result of "
                "the tool, do not add any conversational remarks unless the tool description explicitly asks for it.")));
    parts.append(messages.attr(KS("HumanMessage"))(py::str("Tool input: ") + py::str(input_str)));
    py::object prompt = loaded_module("langchain_core.prompts").attr(KS("ChatPromptTemplate")).attr(KS("from_messages"))(parts);
    py::object parser = loaded_module("langchain_core.output_parsers").attr(KS("StrOutputParser"))();
    // Spells out prompt | llm | parser; the parser reduces the model's reply to plain text.
    py::object chain = prompt.attr(KS("__or__"))(llm).attr(KS("__or__"))(parser);
    return py::str(chain.attr(KS("invoke"))(py::dict()));
}

py::list create_user_defined_tools(const py::object& self) {
    py::list tools;
    py::object structured = own("StructuredTool");
    // Goes through the Python method with its default folders, so a subclass that overrides it
    // supplies its own definitions; each one needs both keys, as they are read outside the try.
    for (py::handle d : self.attr(KS("get_user_defined_tools_definitions"))()) {
        py::object name = d[py::str("name")];
        py::object description = d[py::str("description")];
        // The lambda captures nothing. The row's name and description are stored as default
        // arguments when the function is created, so each tool keeps its own pair and a caller
        // need pass only input_str.
        py::object executor = py::cpp_function(
            [](const py::object& input_str, const py::object& current_tool_name,
               const py::object& current_tool_description) {
                return run_user_tool(input_str, current_tool_name, current_tool_description);
            },
            py::name("llm_based_tool_executor"), py::arg("input_str") = "", py::arg("current_tool_name") = name,
            py::arg("current_tool_description") = description, py::doc("The configured chat model playing this tool."));
        // The try covers a single row, so one definition that StructuredTool rejects does not cost
        // the others.
        try {
            tools.append(structured.attr(KS("from_function"))(py::arg("name") = name, py::arg("description") = description,
                                                          py::arg("func") = executor,
                                                          py::arg("args_schema") = own("_GenericLLMToolInput")));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            log(1, "An error has occurred in create_user_defined_tools while trying to create the tool named:", name);
            log(1, "Ignoring tool named:", name);
            log(1, e.value());
        }
    }
    return tools;
}

}  // namespace

// Calls type() to make an ordinary Python class, which Python code can instantiate and subclass.
void bind_user_tools(py::module_& m) {
    py::object builtins = loaded_module("builtins");
    py::dict ns;
    // Set explicitly because type() would otherwise derive the module name from whatever Python
    // frame is running.
    ns["__module__"] = kModuleName;
    ns["__doc__"] = "Builds the user-defined tools of nl_tools.csv, which the configured chat model executes.";
    // A plain cpp_function does not bind self when looked up on an instance, hence the as_method
    // wrapper.
    ns["get_user_defined_tools_definitions"] = as_method(py::cpp_function(
        &definitions, py::name("get_user_defined_tools_definitions"), py::arg("self"),
        py::arg("df_dir_id") = "nl_tools", py::arg("assets_dir") = "../config/",
        py::doc("The rows of the first nl_tools.csv found (host ../config, working-directory config, packaged), "
                "as {name, description} mappings in file order; [] when there is none or it cannot be read.")));
    ns["create_user_defined_tools"] = as_method(py::cpp_function(
        &create_user_defined_tools, py::name("create_user_defined_tools"), py::arg("self"),
        py::doc("One structured tool per nl_tools.csv row; rows that fail are skipped.")));
    m.attr(KS("ToolsCreator")) = builtins.attr(KS("type"))("ToolsCreator", py::make_tuple(builtins.attr(KS("object"))), ns);
}

}  // namespace kestrum::quavel
