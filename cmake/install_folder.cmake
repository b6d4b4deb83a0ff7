# The install folder: the layout of an installed host, made by one build step
# (target `install_folder`) that the tests, the update packages and the run
# command share. The host is `zentra-host.exe`, the capture agent beside it is
# `zentra-agent.exe` (the fake agent of tests/tools), and EasyTier goes under
# `easytier/` (the fake easytier-core of tests/tools). Files are copied, not
# linked: the host finds its install folder from its own resolved path.
set(ZENTRA_INSTALL_DIR ${PROJECT_BINARY_DIR}/install)

# zentra_install_file(<target> <path in the install folder>)
function(zentra_install_file target destination)
  get_filename_component(folder ${ZENTRA_INSTALL_DIR}/${destination} DIRECTORY)
  add_custom_command(TARGET install_folder POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${target}>
            ${ZENTRA_INSTALL_DIR}/${destination}
    VERBATIM)
  add_dependencies(install_folder ${target})
endfunction()

add_custom_target(install_folder ALL)
zentra_install_file(zentra-host zentra-host.exe)
if(TARGET fake_agent)
  zentra_install_file(fake_agent zentra-agent.exe)
endif()
if(TARGET fake_easytier_core)
  zentra_install_file(fake_easytier_core easytier/easytier-core.exe)
endif()
