// SPDX-License-Identifier: Apache-2.0
#include "metadata.h"

#include <zlib.h>

#include <cstring>
#include <exiv2/exiv2.hpp>
#include <set>

namespace edof_cli {

// What was read from one file, held through a shared pointer to const, so copies of a Metadata
// share it and none can change it. A null pointer stands for no metadata at all, and each method
// that reads contents_ allows for that. The orientation is kept apart from the EXIF because it is
// checked once, on reading, and 1 is its default.
struct Metadata::Contents {
  Exiv2::ExifData exif;
  Exiv2::XmpData xmp;
  std::vector<Exiv2::byte> icc;
  int orientation = 1;
};

namespace {

// IFD0 tags that describe how the old file stored its pixels; the encoder
// writes its own.
const std::set<uint16_t> kStorageTags = {
    0x00fe, 0x00ff, 0x0100, 0x0101, 0x0102, 0x0103, 0x0106, 0x0107, 0x0108,
    0x0109, 0x010a, 0x0111, 0x0115, 0x0116, 0x0117, 0x0118, 0x0119, 0x011c,
    0x013d, 0x0140, 0x0142, 0x0143, 0x0144, 0x0145, 0x014a, 0x0152, 0x0153,
    0x0201, 0x0202, 0x0211, 0x0212, 0x0213, 0x02bc, 0x8773};
const char* const kXmpStorageKeys[] = {
    "Xmp.tiff.ImageWidth",         "Xmp.tiff.ImageLength",
    "Xmp.tiff.BitsPerSample",      "Xmp.tiff.Compression",
    "Xmp.tiff.SamplesPerPixel",    "Xmp.tiff.PhotometricInterpretation",
    "Xmp.tiff.PlanarConfiguration"};

// IFD0 tags of a RAW file's sensor data: its colour filter array and the
// DNG tags (camera colour, levels, crops), untrue of the output.
bool IsRawTag(uint16_t tag) {
  return tag == 0x828d || tag == 0x828e || (tag >= 0xc612 && tag <= 0xcd3f);
}

// Copies everything out of the image, so the result outlives it. Exiv2's exceptions pass through
// to Parse.
Metadata::Contents Read(Exiv2::Image& image) {
  Metadata::Contents c;
  // Must come before the accessors below, which have nothing from the file until it has run.
  image.readMetadata();
  c.exif = image.exifData();
  c.xmp = image.xmpData();
  if (image.iccProfileDefined()) {
    const Exiv2::DataBuf* icc = image.iccProfile();
    c.icc.assign(icc->pData_, icc->pData_ + icc->size_);
  }
  const auto o = c.exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
  if (o != c.exif.end() && o->count() > 0) {
    const long v = o->toLong();
    // A value outside 1 to 8, such as 0 or 9, leaves the default of 1.
    if (v >= 1 && v <= 8) c.orientation = static_cast<int>(v);
  }
  return c;
}

// Takes a callable rather than an opened image so that a failure to open is caught here too.
// Exiv2's errors become a null pointer; others, such as a failed allocation, go on to the caller.
template <typename Open>
std::shared_ptr<const Metadata::Contents> Parse(const Open& open) {
  try {
    Exiv2::Image::AutoPtr image = open();
    if (image.get() == nullptr) return nullptr;
    return std::make_shared<const Metadata::Contents>(Read(*image));
  } catch (const Exiv2::AnyError&) {
    return nullptr;
  }
}

// The reference's EXIF made true of the output.
Exiv2::ExifData OutputExif(const Exiv2::ExifData& from, int width, int height) {
  Exiv2::ExifData exif;
  for (const Exiv2::Exifdatum& d : from) {
    const std::string group = d.groupName();
    // Tag numbers are unique only within a group, so the storage and RAW tests apply to "Image"
    // alone; the same number in another group is kept.
    if (group == "Image" && (kStorageTags.count(d.tag()) || IsRawTag(d.tag())))
      continue;
    // The prefix tests catch numbered groups such as "SubImage1" and "Image2", while plain "Image"
    // passes.
    if (group == "Thumbnail" || group.rfind("SubImage", 0) == 0 ||
        (group.rfind("Image", 0) == 0 && group != "Image"))
      continue;  // other images of the file: thumbnails, previews, pages
    exif.add(d);
  }
  // The tag is looked up first because indexing with [] would add it to a file that had none. The
  // sizes below are treated the same way.
  if (exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation")) != exif.end())
    exif["Exif.Image.Orientation"] = static_cast<uint16_t>(1);
  for (const auto& [key, value] :
       {std::make_pair("Exif.Photo.PixelXDimension", width),
        std::make_pair("Exif.Photo.PixelYDimension", height)})
    if (exif.findKey(Exiv2::ExifKey(key)) != exif.end())
      exif[key] = static_cast<uint32_t>(value);
  return exif;
}

// Works the other way round from OutputExif: it starts from a full copy and erases what no longer
// holds.
Exiv2::XmpData OutputXmp(const Exiv2::XmpData& from, int width, int height) {
  Exiv2::XmpData xmp = from;
  for (const char* key : kXmpStorageKeys) {
    const auto i = xmp.findKey(Exiv2::XmpKey(key));
    if (i != xmp.end()) xmp.erase(i);
  }
  if (xmp.findKey(Exiv2::XmpKey("Xmp.tiff.Orientation")) != xmp.end())
    xmp["Xmp.tiff.Orientation"] = "1";
  for (const auto& [key, value] :
       {std::make_pair("Xmp.exif.PixelXDimension", width),
        std::make_pair("Xmp.exif.PixelYDimension", height)})
    if (xmp.findKey(Exiv2::XmpKey(key)) != xmp.end())
      xmp[key] = std::to_string(value);
  return xmp;
}

uint32_t BigEndian(const unsigned char* p) {
  // Each byte is widened before its shift, since shifting a promoted int by 24 could reach the
  // sign bit.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void PutBigEndian(uint32_t v, unsigned char* p) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// Exiv2 0.27 writes a PNG's iCCP chunk with an empty profile name, which
// libpng (and so most readers) refuses; the name is required to be 1 to 79
// characters. Gives the chunk one.
void NamePngProfile(std::vector<unsigned char>* png) {
  static const char kName[] = "ICC profile";
  // Chunks start after the 8-byte signature. Each has 12 bytes around its data: 4 of length, 4 of
  // type and 4 of checksum.
  for (size_t at = 8; at + 12 <= png->size();) {
    const uint32_t length = BigEndian(png->data() + at);
    // A length that runs past the end stops the walk with the file untouched. The loop condition
    // keeps this subtraction from wrapping.
    if (length > png->size() - at - 12) return;
    unsigned char* type = png->data() + at + 4;
    // type[4] is the first byte of data, where the name starts; a zero there ends the name at
    // once, so it is empty.
    if (std::memcmp(type, "iCCP", 4) == 0 && length > 0 && type[4] == 0) {
      // The name adds 11 bytes without its own terminator: 100 bytes of data become 111, in a
      // chunk of 123.
      std::vector<unsigned char> chunk(12 + sizeof kName - 1 + length);
      PutBigEndian(static_cast<uint32_t>(length + sizeof kName - 1),
                   chunk.data());
      std::memcpy(chunk.data() + 4, "iCCP", 4);
      std::memcpy(chunk.data() + 8, kName, sizeof kName - 1);
      // The old data begins with the zero byte that ended the empty name, and it now ends the new
      // one.
      std::memcpy(chunk.data() + 8 + sizeof kName - 1, type + 4, length);
      // A PNG checksum covers type and data but not the length, hence the start at 4 and the 8
      // bytes left out.
      const uLong crc = crc32(crc32(0L, Z_NULL, 0), chunk.data() + 4,
                              static_cast<uInt>(chunk.size() - 8));
      PutBigEndian(static_cast<uint32_t>(crc), chunk.data() + chunk.size() - 4);
      // Erasing and inserting make the type pointer invalid, so the function returns without
      // walking further.
      png->erase(png->begin() + at, png->begin() + at + 12 + length);
      png->insert(png->begin() + at, chunk.begin(), chunk.end());
      return;
    }
    at += 12 + length;
  }
}

}  // namespace

void InitializeMetadata() {
  Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  Exiv2::XmpParser::initialize();
  // ISO media files (Canon's CR3, HEIF) are read only when asked for.
  Exiv2::enableBMFF(true);
}

Metadata Metadata::FromFile(const std::string& path) {
  Metadata m;
  // A failed parse leaves contents_ null, which the other methods take as no metadata.
  m.contents_ = Parse([&] { return Exiv2::ImageFactory::open(path, false); });
  return m;
}

int Metadata::orientation() const {
  return contents_ ? contents_->orientation : 1;
}

bool Metadata::empty() const {
  return !contents_ || (contents_->exif.empty() && contents_->xmp.empty() &&
                        contents_->icc.empty());
}

Metadata Metadata::WithIccProfile(const std::vector<unsigned char>& icc) const {
  // Works on a copy because other Metadata objects may share the old contents.
  auto contents = contents_ ? std::make_shared<Contents>(*contents_)
                            : std::make_shared<Contents>();
  contents->icc.assign(icc.begin(), icc.end());
  Metadata m;
  m.contents_ = contents;
  return m;
}

bool Metadata::WriteInto(const std::string& extension, int width, int height,
                         std::vector<unsigned char>* encoded,
                         std::string* reason) const {
  // Nothing to add counts as success, and the encoded bytes stay as the encoder made them.
  if (empty()) return true;
  try {
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(
        encoded->data(), static_cast<long>(encoded->size()));
    image->readMetadata();
    image->setExifData(OutputExif(contents_->exif, width, height));
    image->setXmpData(OutputXmp(contents_->xmp, width, height));
    // Exiv2 0.27 writes a WebP's profile into a chunk of the wrong name,
    // which makes a file that other readers may refuse.
    if (!contents_->icc.empty() && extension != ".webp") {
      Exiv2::DataBuf icc(contents_->icc.data(),
                         static_cast<long>(contents_->icc.size()));
      // The false makes exiv2 take the profile without testing its length against its header.
      image->setIccProfile(icc, false);
    }
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    // The image is reopened to read the finished file back from its start.
    if (io.open() != 0) {
      *reason = "exiv2 cannot reopen the image it wrote";
      return false;
    }
    std::vector<unsigned char> out(static_cast<size_t>(io.size()));
    const long n = io.read(out.data(), static_cast<long>(out.size()));
    io.close();
    if (n != static_cast<long>(out.size())) {
      *reason = "exiv2 returned a short image";
      return false;
    }
    // Done after exiv2 has written, as the empty name is its doing, and on the private copy.
    if (extension == ".png") NamePngProfile(&out);
    // The caller's bytes change only here, after every step that can fail, so an early return
    // leaves them whole.
    encoded->swap(out);
    return true;
  } catch (const Exiv2::AnyError& e) {
    *reason = e.what();
    return false;
  }
}

}  // namespace edof_cli
