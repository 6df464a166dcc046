// The flat grey palette every widget of the window takes its colours from.
#pragma once

struct Win95Style {
    static constexpr const char* BG = "#c0c0c0";
    static constexpr const char* FG = "#000000";
    static constexpr const char* BTN_BG = "#c0c0c0";
    static constexpr const char* BTN_FG = "#000000";
    static constexpr const char* ENTRY_BG = "#ffffff";
    static constexpr const char* ENTRY_FG = "#000000";
    static constexpr const char* FRAME_BG = "#c0c0c0";
    static constexpr const char* TITLE_BG = "#000080";
    static constexpr const char* TITLE_FG = "#ffffff";
    static constexpr const char* BORDER_DARK = "#808080";
    static constexpr const char* FOOTER_BG = "#808080";
    static constexpr const char* FOOTER_FG = "#c0c0c0";
};

// The key field's text colour while it shows its placeholder.
inline constexpr const char* placeholder_grey = "#808080";
