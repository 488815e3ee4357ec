# The installed tree, what an integrator links against and ships:
#
#   include/zq/            the public header and its property table
#   lib/                   every library the stack loads, side by side: the
#                          platform and common libraries, Prandek, the USB
#                          manager KVMgr and its kit libraries, the network
#                          manager KVOMgr (the USB manager loads its kit
#                          from its own folder, and Prandek finds the
#                          managers in the folder of the common library);
#                          each finds the others through $ORIGIN
#   lib/pkgconfig/zq.pc    pkg-config module "zq"
#   lib/cmake/ZQ/          find_package(ZQ): the imported target ZQ::Prandek
#   lib/udev/rules.d/      the rule that gives the scanner group the devices
#   share/quindle/         an example settings file
#
# No test program, benchmark or test library is installed. Included once every
# folder has been added, so that all the targets exist.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZQ_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZQ)

# The platform library needs nothing of the stack; without a run path the
# plain names it loads are looked up the system's way, as in the build tree.
set_target_properties(zqplatform PROPERTIES INSTALL_RPATH "")

install(TARGETS Prandek zqheader EXPORT ZQTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS zqplatform zqcommon KVMgr KVOMgr kvmgrhooks kvdriver kvdriver_sim simdocuments
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/interface/include/zq/zq.h
              ${PROJECT_SOURCE_DIR}/interface/include/zq/zq_properties.def
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zq)

# A library built with sanitizers needs their run-time in the program that
# loads it; the program gets the same options through pkg-config and CMake.
set(ZQ_PC_LIBS "-L\${libdir} -lPrandek")
if(ZQ_SANITIZE)
  # (clang: the shared run time of CMakeLists.txt, ZQ_SANITIZER_RUNTIME_OPTIONS)
  set(options -fsanitize=${ZQ_SANITIZE} ${ZQ_SANITIZER_RUNTIME_OPTIONS})
  list(JOIN options " " text)
  string(APPEND ZQ_PC_LIBS " ${text}")
  target_link_options(Prandek INTERFACE "$<INSTALL_INTERFACE:${options}>")
endif()

# CMake package.
install(EXPORT ZQTargets NAMESPACE ZQ:: DESTINATION ${ZQ_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/ZQConfig.cmake.in
  ${CMAKE_BINARY_DIR}/install/ZQConfig.cmake INSTALL_DESTINATION ${ZQ_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/ZQConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/ZQConfig.cmake ${CMAKE_BINARY_DIR}/install/ZQConfigVersion.cmake
        DESTINATION ${ZQ_INSTALL_CMAKEDIR})

# pkg-config module, relocatable: its prefix is found from its own folder, so
# that "cmake --install --prefix" anywhere gives a file that points at itself.
set(ZQ_PC_PREFIX "\${pcfiledir}")
string(REGEX MATCHALL "[^/]+" pc_levels "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
foreach(level IN LISTS pc_levels)
  string(APPEND ZQ_PC_PREFIX "/..")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/packaging/zq.pc.in ${CMAKE_BINARY_DIR}/install/zq.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/zq.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The udev rule, taken from the lines the USB README documents (and its test
# keeps in step with the match table).
set(usb_readme ${PROJECT_SOURCE_DIR}/managers/controller/usb/README.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${usb_readme})
file(STRINGS ${usb_readme} udev_lines REGEX "^SUBSYSTEM==\"usb\"")
list(JOIN udev_lines "\n" udev_lines)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/install/60-quindle-scanner.rules
  CONTENT "# Quindle scanners: read and write access for the group \"scanner\".\n@udev_lines@\n" @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/60-quindle-scanner.rules DESTINATION lib/udev/rules.d)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/settings.example.ini
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quindle)

# Its test: the tree installed into a fresh prefix and used as an integrator would.
add_subdirectory(${PROJECT_SOURCE_DIR}/tests/install ${CMAKE_BINARY_DIR}/tests/install)
