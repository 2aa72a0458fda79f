# Everything a newcomer needs: `make demo` and `make test` work on a fresh Debian 12 or 13 machine
# as root. A few packages are named after the release: clang and its runtime carry the release's
# LLVM version, and Debian 13 renamed libcurl's runtime for its 64-bit time_t.
RELEASE_ID := $(shell . /etc/os-release 2>/dev/null && echo $$VERSION_ID)
ifeq ($(RELEASE_ID),12)
CLANG_VERSION ?= 16
CURL_RUNTIME := libcurl4
else ifeq ($(RELEASE_ID),13)
CLANG_VERSION ?= 19
CURL_RUNTIME := libcurl4t64
endif
# Three sets, so that building and packaging on a monitoring host installs only what they need.
# Building and packaging (file for dpkg-shlibdeps, which cpack runs), and the demo's authorizer,
# fixtures and namespace (netbase makes the /etc/hosts that the namespace's own is mounted over):
BUILD_PACKAGES := build-essential cmake ninja-build pkg-config libcurl4-openssl-dev libssl-dev \
                  libexpat1-dev dpkg-dev file
DEMO_PACKAGES := python3 openssl ca-certificates iproute2 util-linux netbase
# The tests' tools (curl as the trust yardstick, for the benchmark and the engines' APIs,
# libcurl's runtime loaded by the tests themselves, gnutls-serv as the legacy server OpenSSL
# cannot play, lintian and devscripts' hardening-check for the package, jq for the documented
# Zabbix import, strace to hold a check at its TCP connection, clang-format for the formatting
# check, valgrind for the benchmark's instruction counts), fuzzing, and the engines the package
# is tried in.
TEST_PACKAGES := libgtest-dev time curl jq $(CURL_RUNTIME) gnutls-bin lintian devscripts strace \
                 clang-format valgrind \
                 clang-$(CLANG_VERSION) libclang-rt-$(CLANG_VERSION)-dev \
                 nagios4-core icinga2-bin zabbix-agent
# Nagios's remote path: the NRPE daemon on the invoicing machine, check_nrpe on the Nagios host.
TEST_PACKAGES += nagios-nrpe-server nagios-nrpe-plugin
# Icinga Director, for the test of the basket (its database in PostgreSQL, below).
TEST_PACKAGES += icingaweb2-module-director icingacli
# The Zabbix test's server, web API and database, and agent 2; the proxy conflicts with the
# server package, so the test unpacks its .deb (fetched by `make deps-test` into $(BUILD))
# beside it.
TEST_PACKAGES += zabbix-server-pgsql zabbix-frontend-php php-cli php-pgsql postgresql zabbix-agent2
# Debian's engines look for plugins in /usr/lib/nagios/plugins; DESTDIR stages an install.
PREFIX ?= /usr
DESTDIR ?=
BUILD ?= build
BUILD_SAN ?= build-asan
BUILD_FUZZ ?= build-fuzz
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: all release deps deps-test build build-tests build-asan test unit e2e demo bench fuzz install package clean format fresh

all: build

release:
	@[ -n "$(CLANG_VERSION)" ] || { echo "make: Debian 12 or 13 expected, /etc/os-release says '$(RELEASE_ID)'"; exit 1; }

# What building, packaging and the demo need.
deps: release
	@./tools/install-packages $(BUILD_PACKAGES) $(DEMO_PACKAGES)

# And everything the tests, the benchmark and fuzzing need.
deps-test: deps
	@./tools/install-packages $(TEST_PACKAGES)
	@# The Zabbix proxy's package conflicts with the server's: fetched here, unpacked by the test.
	@ls $(BUILD)/zabbix-proxy/zabbix-proxy-sqlite3_*.deb >/dev/null 2>&1 || { \
	  mkdir -p $(BUILD)/zabbix-proxy && cd $(BUILD)/zabbix-proxy && \
	  { apt-get download zabbix-proxy-sqlite3 || { apt-get update && apt-get download zabbix-proxy-sqlite3; }; }; }

# The checks alone, unless the tree was configured with the tests before (by `make test`).
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNFE_TESTS=OFF

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The checks and every test; `make build` or `make install` may have configured the tree without.
build-tests: deps-test
	@[ -f $(BUILD)/build.ninja ] || \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNFE_TESTS=ON
	@grep -q '^NFE_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DNFE_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)

$(BUILD_SAN)/build.ninja:
	cmake -S . -B $(BUILD_SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNFE_SANITIZE=ON

build-asan: deps-test $(BUILD_SAN)/build.ninja
	cmake --build $(BUILD_SAN) -j $(JOBS)

# Unit and end-to-end tests on the normal build, then again under the sanitizers, but for the
# tests labelled "packaged": those run the package made from the normal build on several
# machines, which a second pass would only repeat.
test: build-tests build-asan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cd $(BUILD_SAN) && ctest --output-on-failure -j $(JOBS) -LE packaged

unit: build-tests
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

e2e: build-tests
	cd $(BUILD) && ctest --output-on-failure -L e2e

demo: build
	./contrib/demo.sh $(BUILD)/check_nfe_status

bench: deps-test build
	./bench/run.sh $(BUILD)

fuzz: deps-test
	cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++-$(CLANG_VERSION) -DNFE_FUZZ=ON
	cmake --build $(BUILD_FUZZ) -j $(JOBS)
	./fuzz/run.sh $(BUILD_FUZZ) $(FUZZ_SECONDS)

# Installs from the existing build; without one, builds just the checks. Installs no packages:
# a monitoring host needs the runtime libraries only.
install:
	@[ -f $(BUILD)/build.ninja ] || \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNFE_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX) --strip

# The Debian package, from the same build: checks stripped, dependencies found by dpkg-shlibdeps.
package: build
	cd $(BUILD) && cpack -G DEB

# The README's two commands on a fresh minbase root of a release, as CI runs them (as root);
# COMMANDS="make bench" runs other commands there instead.
RELEASE ?= bookworm
COMMANDS ?= make test;make demo
fresh:
	IFS=';'; .ci/fresh $(RELEASE) $$(printf '%s' '$(COMMANDS)')

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_FUZZ)
