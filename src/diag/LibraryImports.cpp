/*
 * Reads a library's import table straight from its file, without loading it, and gives the names
 * of the libraries it asks for. The whole file is read into memory first, and a bounded view then
 * serves every header, section and name from those bytes. The walk goes from the DOS header to the
 * NT headers, the section table and the import descriptors. The section table must be set in the
 * view before any image address can be turned into a file offset.
 */
#include "diag/LibraryImports.h"

#include <windows.h>

#include <string.h>

namespace {

// Libraries this loader reads are a few hundred KiB; anything far larger is not one.
constexpr DWORD MAX_IMAGE_BYTES = 64u * 1024u * 1024u;
// A name in the import table longer than this is no library name.
constexpr size_t MAX_NAME = 260;

bool ReadWhole(const std::string& path, std::vector<unsigned char>* bytes)
{
    // Without write sharing, the open fails while another process has the file open for writing,
    // and nobody can start writing during the read.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const DWORD size = GetFileSize(file, nullptr);
    bool read = size != INVALID_FILE_SIZE && size <= MAX_IMAGE_BYTES;
    if (read) {
        bytes->resize(size);
        DWORD got = 0;
        // A short read counts as failure. An empty file passes here, and is turned down when its
        // DOS header cannot be read.
        read = size == 0 || (ReadFile(file, bytes->data(), size, &got, nullptr) && got == size);
    }
    CloseHandle(file);
    return read;
}

// The view of the file's bytes, every read bounded by its size.
class CImage {
public:
    explicit CImage(const std::vector<unsigned char>& bytes) : m_Bytes(bytes) {}

    template <typename T>
    bool At(DWORD offset, T* value) const
    {
        // Subtracting after the first test avoids offset + sizeof(T), which could wrap around and
        // let a huge offset through.
        if (offset > m_Bytes.size() || m_Bytes.size() - offset < sizeof(T))
            return false;
        // Copied rather than cast, since an offset taken from the file need not be aligned for T.
        memcpy(value, m_Bytes.data() + offset, sizeof(T));
        return true;
    }
    // The file offset of an address relative to the image, through its sections.
    bool OffsetOf(DWORD rva, DWORD* offset) const
    {
        for (WORD i = 0; i < m_SectionCount; ++i) {
            IMAGE_SECTION_HEADER section;
            if (!At(m_Sections + i * static_cast<DWORD>(sizeof section), &section))
                return false;
            const DWORD size = section.Misc.VirtualSize ? section.Misc.VirtualSize
                                                        : section.SizeOfRawData;
            // The first test keeps the subtractions from wrapping. An address past the section's
            // raw data has no bytes in the file, so it is not mapped. With VirtualAddress 0x2000,
            // PointerToRawData 0x800 and both sizes 0x400, rva 0x2010 gives offset 0x810.
            if (rva >= section.VirtualAddress && rva - section.VirtualAddress < size &&
                rva - section.VirtualAddress < section.SizeOfRawData) {
                *offset = section.PointerToRawData + (rva - section.VirtualAddress);
                return true;
            }
        }
        return false;
    }
    bool Name(DWORD rva, std::string* name) const
    {
        DWORD offset = 0;
        if (!OffsetOf(rva, &offset))
            return false;
        name->clear();
        // The closing NUL must be among the first 260 bytes, so the longest name taken has 259
        // characters; an empty name fails too.
        for (size_t i = 0; i < MAX_NAME; ++i) {
            char c;
            if (!At(offset + static_cast<DWORD>(i), &c))
                return false;
            if (c == '\0')
                return !name->empty();
            *name += c;
        }
        return false;
    }

    // Filled in by ReadImportedLibraries once the headers are read; while the count is 0, OffsetOf
    // finds nothing.
    DWORD m_Sections = 0;
    WORD m_SectionCount = 0;

private:
    // Not a copy: the bytes must outlive the view and stay unresized.
    const std::vector<unsigned char>& m_Bytes;
};

}  // namespace

bool ReadImportedLibraries(const std::string& path, std::vector<std::string>* names)
{
    // On false, names may still hold those read before the failure.
    names->clear();
    std::vector<unsigned char> bytes;
    if (!ReadWhole(path, &bytes))
        return false;
    CImage image(bytes);
    IMAGE_DOS_HEADER dos;
    DWORD signature = 0;
    IMAGE_FILE_HEADER header;
    WORD magic = 0;
    if (!image.At(0, &dos) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
        !image.At(static_cast<DWORD>(dos.e_lfanew), &signature) ||
        signature != IMAGE_NT_SIGNATURE ||
        !image.At(static_cast<DWORD>(dos.e_lfanew) + 4, &header))
        return false;
    const DWORD optional = static_cast<DWORD>(dos.e_lfanew) + 4 + sizeof header;
    if (!image.At(optional, &magic))
        return false;
    // The import directory of a 32-bit or a 64-bit image.
    IMAGE_DATA_DIRECTORY imports = {};
    if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
        IMAGE_OPTIONAL_HEADER32 header32;
        if (!image.At(optional, &header32) ||
            header32.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT)
            return header32.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT;
        imports = header32.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    } else if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        IMAGE_OPTIONAL_HEADER64 header64;
        if (!image.At(optional, &header64) ||
            header64.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT)
            return header64.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT;
        imports = header64.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    } else {
        return false;
    }
    // The sections start after the optional header's declared size, which need not equal the
    // structure's: optional at 0x98 with size 0xE0 puts them at 0x178.
    image.m_Sections = optional + header.SizeOfOptionalHeader;
    image.m_SectionCount = header.NumberOfSections;
    if (imports.VirtualAddress == 0)
        return true;  // imports nothing
    DWORD offset = 0;
    if (!image.OffsetOf(imports.VirtualAddress, &offset))
        return false;
    for (;; offset += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        IMAGE_IMPORT_DESCRIPTOR entry;
        if (!image.At(offset, &entry))
            return false;
        if (entry.Name == 0)
            return true;  // the table's closing entry
        std::string name;
        if (!image.Name(entry.Name, &name))
            return false;
        names->push_back(name);
    }
}
