#!/usr/bin/env bash
# Installs everything the agent and its tests need on Debian 12 (as root, or through sudo).
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  g++ cmake ninja-build make pkg-config git ca-certificates \
  libboost-dev libssl-dev openssl libcurl4-openssl-dev zlib1g-dev libexpat1-dev \
  nlohmann-json3-dev libyaml-cpp-dev libcli11-dev libgtest-dev libgmock-dev \
  nmap iputils-ping iproute2 procps python3 curl wrk nginx-light busybox dash \
  clang libclang-rt-14-dev lld
