#!/bin/sh
# Makes the HLS test streams with ffmpeg from a generated picture and tone, and the bytes a
# correct download of each must produce, built independently of the code under test (plain
# concatenation, decryption by the openssl command). Runs once: a finished folder is kept.
#
#   make_hls_fixtures.sh <folder>
#
# <folder>/plain     MPEG-TS segments, no encryption                 expected: plain.expected
# <folder>/aes       AES-128, one key, IV from the sequence number   expected: aes.expected
# <folder>/rotate    AES-128, two keys, the first with an explicit IV expected: rotate.expected
# <folder>/fmp4      fragmented MP4 with EXT-X-MAP                   expected: fmp4.expected
# <folder>/single    one file, segments as byte ranges               expected: single.expected
# <folder>/master.m3u8  two variants (plain at 160x120 and small at 96x72)
set -eu

out=$1
[ -f "$out/done" ] && exit 0
rm -rf "$out"
mkdir -p "$out"
cd "$out"

source_args="-f lavfi -i testsrc=duration=6:size=160x120:rate=10 -f lavfi -i sine=frequency=440:duration=6"
codec_args="-c:v libx264 -preset ultrafast -g 10 -keyint_min 10 -sc_threshold 0 -c:a aac -b:a 32k"
hls_args="-f hls -hls_time 1 -hls_list_size 0 -hls_playlist_type vod"
ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }

# Prints the URI lines (segment names) of a playlist, in order.
segments_of() { grep -v '^#' "$1" | grep -v '^$'; }

# Plain MPEG-TS.
mkdir plain
ff $source_args $codec_args $hls_args -hls_segment_filename plain/seg%03d.ts plain/index.m3u8
: > plain.expected
for s in $(segments_of plain/index.m3u8); do cat "plain/$s" >> plain.expected; done

# A smaller variant for the master playlist.
mkdir small
ff -f lavfi -i testsrc=duration=6:size=96x72:rate=10 -f lavfi -i sine=duration=6 \
   $codec_args $hls_args -hls_segment_filename small/seg%03d.ts small/index.m3u8
cat > master.m3u8 <<'M3U8'
#EXTM3U
#EXT-X-VERSION:3
#EXT-X-STREAM-INF:BANDWIDTH=150000,RESOLUTION=96x72,CODECS="avc1.42c00a,mp4a.40.2"
small/index.m3u8
#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=160x120,CODECS="avc1.42c00c,mp4a.40.2"
plain/index.m3u8
M3U8

# AES-128 with one key; ffmpeg states the IV in the key tag, and it applies to every segment.
mkdir aes
head -c 16 /dev/urandom > aes/key.bin
printf 'key.bin\n%s\n' "$out/aes/key.bin" > aes.keyinfo
ff $source_args $codec_args $hls_args -hls_key_info_file aes.keyinfo \
   -hls_segment_filename aes/seg%03d.ts aes/index.m3u8
key=$(od -An -tx1 aes/key.bin | tr -d ' \n')
iv=$(sed -n 's/^#EXT-X-KEY:.*IV=0x\([0-9a-fA-F]*\).*/\1/p' aes/index.m3u8 | head -n 1)
[ -n "$iv" ] || { echo "no IV in aes/index.m3u8" >&2; exit 1; }
: > aes.expected
for s in $(segments_of aes/index.m3u8); do
    openssl aes-128-cbc -d -K "$key" -iv "$iv" -in "aes/$s" >> aes.expected
done

# Key rotation: the plain segments encrypted by openssl under two keys, the first with an
# explicit IV, the second without (sequence numbers start at 5 to make the IV visible).
mkdir rotate
head -c 16 /dev/urandom > rotate/k1.bin
head -c 16 /dev/urandom > rotate/k2.bin
k1=$(od -An -tx1 rotate/k1.bin | tr -d ' \n')
k2=$(od -An -tx1 rotate/k2.bin | tr -d ' \n')
iv1=0123456789abcdef0011223344556677
{
    echo '#EXTM3U'
    echo '#EXT-X-TARGETDURATION:2'
    echo '#EXT-X-MEDIA-SEQUENCE:5'
} > rotate/index.m3u8
n=5
half=$(( $(segments_of plain/index.m3u8 | wc -l) / 2 ))
i=0
for s in $(segments_of plain/index.m3u8); do
    if [ "$i" -eq 0 ]; then
        echo "#EXT-X-KEY:METHOD=AES-128,URI=\"k1.bin\",IV=0x$iv1" >> rotate/index.m3u8
    fi
    if [ "$i" -lt "$half" ]; then
        openssl aes-128-cbc -e -K "$k1" -iv "$iv1" -in "plain/$s" -out "rotate/$s"
    else
        if [ "$i" -eq "$half" ]; then
            echo '#EXT-X-KEY:METHOD=AES-128,URI="k2.bin"' >> rotate/index.m3u8
        fi
        openssl aes-128-cbc -e -K "$k2" -iv "$(printf '%032x' "$n")" -in "plain/$s" -out "rotate/$s"
    fi
    echo '#EXTINF:1.0,' >> rotate/index.m3u8
    echo "$s" >> rotate/index.m3u8
    n=$((n + 1))
    i=$((i + 1))
done
echo '#EXT-X-ENDLIST' >> rotate/index.m3u8
cp plain.expected rotate.expected

# Fragmented MP4 with an initialisation section.
mkdir fmp4
ff $source_args $codec_args $hls_args -hls_segment_type fmp4 \
   -hls_fmp4_init_filename init.mp4 -hls_segment_filename fmp4/seg%03d.m4s fmp4/index.m3u8
cat fmp4/init.mp4 > fmp4.expected
for s in $(segments_of fmp4/index.m3u8); do cat "fmp4/$s" >> fmp4.expected; done

# One file, segments as byte ranges (length@offset).
mkdir single
ff $source_args $codec_args $hls_args -hls_flags single_file single/index.m3u8
: > single.expected
grep '^#EXT-X-BYTERANGE:' single/index.m3u8 | cut -d: -f2 | while IFS=@ read -r len off; do
    dd if=single/index.ts bs=1 skip="$off" count="$len" status=none >> single.expected
done

touch done
