// wm_close TITLE: asks every top-level window titled TITLE to close, the way
// a window manager does (a WM_DELETE_WINDOW client message). Exits 0 when it
// found one, 1 when none, 2 without a display.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>

static xcb_atom_t atom(xcb_connection_t* c, char const* name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return result;
}

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        return 2;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_atom_t protocols = atom(c, "WM_PROTOCOLS");
    xcb_atom_t delete_window = atom(c, "WM_DELETE_WINDOW");
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    int found = 0;
    if (tree) {
        xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            xcb_get_property_reply_t* name = xcb_get_property_reply(
                c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 256), nullptr);
            if (name && std::string(static_cast<char*>(xcb_get_property_value(name)),
                                    size_t(xcb_get_property_value_length(name))) == argv[1]) {
                xcb_client_message_event_t message {};
                message.response_type = XCB_CLIENT_MESSAGE;
                message.format = 32;
                message.window = children[i];
                message.type = protocols;
                message.data.data32[0] = delete_window;
                message.data.data32[1] = XCB_CURRENT_TIME;
                xcb_send_event(c, 0, children[i], XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<char const*>(&message));
                ++found;
            }
            free(name);
        }
        free(tree);
    }
    // A round trip, so that the server has handled the events before the
    // connection closes: it may drop what a closing client left unhandled.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    return found ? 0 : 1;
}
