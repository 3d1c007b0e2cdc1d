#pragma once
// Plain-data cores of route discovery: the tool key of a method and a path, the order in which a
// route's methods are visited, and the linking of list routes with the routes below them.
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::fennick::registry {

// The slug part of a tool key: the path without leading and trailing "/", a leading "http://" or
// "https://" (any letter case, as re.IGNORECASE takes it) removed, every "/" as "__", braces dropped.
std::string tool_key_slug(std::string_view path);

// A route's methods in visiting order: GET, POST, PUT, PATCH, DELETE, then the others in ascending
// order.
std::vector<std::string> ordered_methods(std::vector<std::string> methods);

// One discovered entry as the linking sees it.
struct LinkEntry {
    bool list_route = false;               // http_method is "GET" and it has no path parameter
    std::string path;                      // its path
    std::vector<std::string> path_params;  // names of its path parameters, in order
    std::vector<std::string> output_fields;
    bool changed = false;                  // output_fields was touched (to be written back)
};

// Lets every list route advertise the path parameters of the routes below it: for a list route L
// and every other entry D whose path (trailing "/" removed) lies below L's and that has path
// parameters, each of D's parameter names is added to both output-field lists, which are then sorted.
void link_list_and_detail(std::vector<LinkEntry>& entries);

}  // namespace kestrum::fennick::registry
