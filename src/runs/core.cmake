set(VORELIN_RUNS_CORE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/content_writer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cpu_count.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_read.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_transform.cpp
    ${CMAKE_CURRENT_LIST_DIR}/folder_run.cpp
    ${CMAKE_CURRENT_LIST_DIR}/leftovers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/run_session.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system_guard.cpp)
if(WIN32)
    list(APPEND VORELIN_RUNS_CORE_SOURCES
         ${CMAKE_CURRENT_LIST_DIR}/file_walk.cpp
         ${CMAKE_CURRENT_LIST_DIR}/folder_lock_windows.cpp
         ${CMAKE_CURRENT_LIST_DIR}/file_read_windows.cpp
         ${CMAKE_CURRENT_LIST_DIR}/file_replace_windows.cpp
         ${CMAKE_CURRENT_LIST_DIR}/file_rights_windows.cpp
         ${CMAKE_CURRENT_LIST_DIR}/system_guard_windows.cpp)
else()
    list(APPEND VORELIN_RUNS_CORE_SOURCES
         ${CMAKE_CURRENT_LIST_DIR}/beneath_posix.cpp
         ${CMAKE_CURRENT_LIST_DIR}/file_walk_posix.cpp
         ${CMAKE_CURRENT_LIST_DIR}/folder_lock_posix.cpp
         ${CMAKE_CURRENT_LIST_DIR}/mount_paths_posix.cpp
         ${CMAKE_CURRENT_LIST_DIR}/file_read_posix.cpp
         ${CMAKE_CURRENT_LIST_DIR}/file_replace_posix.cpp
         ${CMAKE_CURRENT_LIST_DIR}/replace_chain.cpp
         ${CMAKE_CURRENT_LIST_DIR}/system_guard_posix.cpp)
endif()
