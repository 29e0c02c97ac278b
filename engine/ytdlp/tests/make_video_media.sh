#!/bin/sh
# Makes the media of the yt-dlp tests with ffmpeg from a generated picture and tone. Runs once:
# a finished folder is kept.
#
#   make_video_media.sh <folder>
#
# <folder>/clip.mp4      two seconds of picture and sound in one file
# <folder>/hls/master.m3u8  the same as an HLS stream whose sound is a rendition of its own, so
#                        that yt-dlp fetches picture and sound apart and merges them with ffmpeg
set -eu

out=$1
[ -f "$out/done" ] && exit 0
rm -rf "$out"
mkdir -p "$out/hls"

ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
source_args="-f lavfi -i testsrc=duration=2:size=256x144:rate=10 -f lavfi -i sine=duration=2"

# shellcheck disable=SC2086
ff $source_args -shortest -pix_fmt yuv420p -c:v libx264 -preset ultrafast -c:a aac -b:a 32k \
  "$out/clip.mp4"
# shellcheck disable=SC2086
ff $source_args -map 0:v -map 1:a -c:v libx264 -preset ultrafast -g 10 -c:a aac -b:a 32k \
  -f hls -hls_time 1 -hls_playlist_type vod -master_pl_name master.m3u8 \
  -var_stream_map "v:0,agroup:aud a:0,agroup:aud" \
  -hls_segment_filename "$out/hls/stream_%v_%d.ts" "$out/hls/stream_%v.m3u8"
touch "$out/done"
