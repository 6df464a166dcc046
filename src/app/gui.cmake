set(VORELIN_GUI_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/closing_box.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dialogs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/folder_choice.cpp
    ${CMAKE_CURRENT_LIST_DIR}/key_commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lang.cpp
    ${CMAKE_CURRENT_LIST_DIR}/language_switch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/looks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/path_text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/post_gate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/run_worker.cpp
    ${CMAKE_CURRENT_LIST_DIR}/share_row_layout.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vorelin_app.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_widgets.cpp)
if(WIN32)
    list(APPEND VORELIN_GUI_SOURCES ${CMAKE_CURRENT_LIST_DIR}/folder_dialog_windows.cpp)
    list(APPEND VORELIN_GUI_SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_text_windows.cpp)
else()
    list(APPEND VORELIN_GUI_SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_text_posix.cpp)
endif()
