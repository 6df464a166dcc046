set(VORELIN_KEYS_CORE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/base64url.cpp
    ${CMAKE_CURRENT_LIST_DIR}/big_buffer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fernet.cpp
    ${CMAKE_CURRENT_LIST_DIR}/token_stream.cpp)
