// XML elements as Lua tables, and the script function `simplexmldata_to_table`
// over them. Relies on pugixml for parsing and on the stack binding.
#pragma once

#include <pugixml.hpp>

#include "scripting/lua_stack.h"

namespace lanternhop {

// Pushes {name = qualified name as written, text = the element's own text
// pieces (character data and CDATA, entities decoded) joined in document order,
// children = array of its child elements in document order}; attributes are
// dropped. Raises LuaError for elements nested deeper than kMaxNestingDepth or
// when the stack cannot grow; what was pushed so far stays on the stack then.
void push_xml_element(LuaState state, const pugi::xml_node& element);

// Script function: the root element of the XML text of argument 1 as above (1
// result). The text is taken one character per byte. Raises InternalError when
// the text holds no element or is not well-formed XML.
int simplexmldata_to_table(LuaState state);

}  // namespace lanternhop
