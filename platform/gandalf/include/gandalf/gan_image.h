#ifndef GANDALF_GAN_IMAGE_H
#define GANDALF_GAN_IMAGE_H
/* Images, windows, pixels and the image operations.
 *
 * Layout. An image has height rows of width pixels; row r starts at row.v[r] and rows are `stride`
 * bytes apart when the image owns or wraps one block (views and caller-set rows may differ).
 * Channels of a pixel are stored in the order of the format's name (RGB: R, G, B; BGRA: B, G, R, A;
 * vector fields: x, y[, z]).
 *
 * Boolean images (type GAN_BOOL, format grey-level) hold rows of 32-bit words in host (little-endian)
 * order: column x is bit (x mod 32) of word x/32, bit 0 being the least significant. The minimum
 * stride is 4 * ceil(width/32). Bits past the width in the last word are kept 0 by every operation
 * that writes whole rows here. ba[r] describes row r as a bit array.
 *
 * Reference count. ref_count is the first field, 0 for a fresh image, and is changed only
 * atomically (gan_image_ref / gan_image_unref, or __atomic builtins / std::atomic_ref by users who
 * manage images by count). The layer never reads it: freeing is the owner's decision.
 *
 * Offsets. offset_x and offset_y give the image's origin in frame (absolute) coordinates.
 * A view (gan_image_extract_q without copy) has offsets = the parent's + (c0, r0); converting copies
 * and gan_image_copy_q carry the offsets and user_data over from the source.
 *
 * Sizes. width and height are at most GAN_IMAGE_MAX_DIM and a block at most GAN_IMAGE_MAX_BYTES;
 * larger requests fail with GAN_ERROR_ILLEGAL_ARGUMENT, allocation failure with
 * GAN_ERROR_MALLOC_FAILED (number = byte count). Zero width or height is a legal empty image.
 * A stride below the minimum for the width fails with GAN_ERROR_INCOMPATIBLE.
 *
 * Pixel conversion rules (gan_image_convert_pixel and every converting copy):
 * - Values are scaled by type: unsigned 8-bit v/255, unsigned 16-bit v/65535, unsigned 32-bit
 *   v * 2^-32, signed 16-bit v/32768, signed 32-bit v * 2^-31, float and double as they are, bool
 *   set = 1. (8-bit values enter single precision through gan_uchar_to_float_table.)
 * - To an integer type: v * scale rounded to nearest (halves away from zero), clamped to the type's
 *   range; NaN gives 0. Integer to integer goes through the same rule in double precision (so
 *   8 -> 16 bit multiplies by 257 exactly).
 * - To GAN_BOOL (grey-level only): the value is first converted to grey-level as below, then set
 *   when non-zero (NaN counts as zero).
 * - Colour to grey: Y = 0.299 R + 0.587 G + 0.114 B (Rec. 601, the weights of OpenCV's cvtColor),
 *   computed in double precision on the scaled values. Grey to colour replicates the value.
 * - Alpha when added: fully opaque (1.0 scaled: 255, 65535, ...). Alpha when dropped: discarded
 *   (colours are not premultiplied or divided).
 * - RGB <-> BGR swaps R and B. Vector fields convert only to vector fields (2D <-> 3D drops z or
 *   adds z = 0); between a vector field and another format: GAN_ERROR_NOT_IMPLEMENTED.
 */
#include "gandalf_export.h"
#include "gandalf/gan_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef GAN_ENUM(Gan_ImageFormat) {
  GAN_GREY_LEVEL_IMAGE = 0,
  GAN_GREY_LEVEL_ALPHA_IMAGE = 1,
  GAN_RGB_COLOUR_IMAGE = 2,
  GAN_RGB_COLOUR_ALPHA_IMAGE = 3,
  GAN_BGR_COLOUR_IMAGE = 4,
  GAN_BGR_COLOUR_ALPHA_IMAGE = 5,
  GAN_VECTOR_FIELD_2D = 6,
  GAN_VECTOR_FIELD_3D = 7,
  GAN_UNDEFINED_IMAGE_FORMAT = 13 /* "keep the destination's own format" where allowed */
} Gan_ImageFormat;

/* Channel selectors (gan_image_extract_channel_q, convolution). */
typedef GAN_ENUM(Gan_ImageChannelType) {
  GAN_INTENSITY_CHANNEL = 0, /* grey value (luminance of a colour image) */
  GAN_RED_CHANNEL = 1,
  GAN_GREEN_CHANNEL = 2,
  GAN_BLUE_CHANNEL = 3,
  GAN_ALPHA_CHANNEL = 4,
  GAN_X_CHANNEL = 5,
  GAN_Y_CHANNEL = 6,
  GAN_Z_CHANNEL = 7,
  GAN_ALL_CHANNELS = 9
} Gan_ImageChannelType;

#define GAN_IMAGE_MAX_DIM (1u << 20)
#define GAN_IMAGE_MAX_BYTES ((size_t)1 << 34)

typedef uint32_t Gan_BitWord;
#define GAN_BITWORD_SIZE 32

/* One row of a boolean image, or a free-standing bit array. */
typedef struct Gan_BitArray {
  Gan_BitWord *data;
  unsigned no_bits;
  unsigned no_words;
} Gan_BitArray;

/* Window {c0, r0, width, height}: four signed 32-bit integers (its layout is copied and hashed). */
typedef struct Gan_ImageWindow {
  int32_t c0, r0, width, height;
} Gan_ImageWindow;

typedef struct Gan_Image Gan_Image;
typedef Gan_Image *(*Gan_ImageCopyFunc)(const Gan_Image *src, Gan_Image *dest);
typedef void (*Gan_ImageFreeFunc)(Gan_Image *img);

struct Gan_Image {
  int32_t ref_count;        /* first field; 0 when fresh; atomic only */
  Gan_ImageFormat format;
  Gan_Type type;
  unsigned int height, width;
  size_t stride;            /* bytes from one row to the next */
  union {
    void **v;
    unsigned char **uc;
    int16_t **s;
    uint16_t **us;
    int32_t **i;
    uint32_t **ui;
    float **f;
    double **d;
    Gan_BitWord **b;
  } row;                    /* height row pointers */
  Gan_BitArray *ba;         /* GAN_BOOL only: height bit-array descriptors (else NULL) */
  void *pix_data_ptr;       /* pixel block, or NULL for a header whose rows the caller sets */
  size_t pix_data_size;     /* bytes of the block */
  Gan_Bool pix_data_alloc;  /* the image owns the block */
  size_t row_data_size;     /* capacity of row[] and ba[] in rows */
  int offset_x, offset_y;   /* origin in frame coordinates */
  void *user_data;          /* carried over by copies and extraction; the layer never reads it */
  Gan_ImageCopyFunc image_copy; /* = gan_image_copy_q */
  Gan_ImageFreeFunc image_free; /* = gan_image_free */
  Gan_Bool struct_alloc;    /* the record itself was allocated by the layer */
};

/* Tagged pixel value. Channels in the order of the format (as in the image). */
typedef struct Gan_Pixel {
  Gan_ImageFormat format;
  Gan_Type type;
  union {
    unsigned char uc[4];
    int16_t s[4];
    uint16_t us[4];
    int32_t i[4];
    uint32_t ui[4];
    float f[4];
    double d[4];
    Gan_Bool b;
  } data;
} Gan_Pixel;

typedef struct Gan_RGBPixel_f { float R, G, B; } Gan_RGBPixel_f;
typedef struct Gan_RGBAPixel_f { float R, G, B, A; } Gan_RGBAPixel_f;

/* Shared table: gan_uchar_to_float_table[i] = i/255.0f. */
extern GANDALF_EXPORT const float gan_uchar_to_float_table[256];

/* ---- format and type facts ---- */
/* Channels of a format: 1,2,3,4,3,4,2,3 for formats 0..7; 0 otherwise. */
GANDALF_EXPORT unsigned gan_image_format_channels(Gan_ImageFormat format);
GANDALF_EXPORT Gan_Bool gan_image_format_has_alpha(Gan_ImageFormat format);
/* GAN_TRUE when the layer supports images of this format and type (bool only as grey-level). */
GANDALF_EXPORT Gan_Bool gan_image_format_type_supported(Gan_ImageFormat format, Gan_Type type);
GANDALF_EXPORT Gan_Bool gan_image_has_alpha_channel(const Gan_Image *img);
/* Minimum stride in bytes for width pixels, rounded up to a multiple of alignment (0 or 1: none).
 * 0 with a trace record for an unsupported format (39) or type (38) or an oversized width (32). */
GANDALF_EXPORT size_t gan_image_min_stride(Gan_ImageFormat format, Gan_Type type, unsigned long width,
                            size_t alignment);

/* ---- forming, reshaping, freeing ---- */
/* Forms img (or allocates a record when img is NULL) as format/type, height x width with the given
 * stride (0: the minimum). With alloc_pix_data the image gets its own zeroed block of
 * height*stride bytes; without, it is a header with no pixel memory: row pointers are allocated but
 * NULL, and the caller sets them (and ba[r].data for bool images) before use. A given img is taken
 * as uninitialised storage (nothing in it is freed): use gan_image_set_format_type_dims to reshape a
 * formed image. The stride must be a multiple of the element size (4 for GAN_BOOL).
 * Returns img or NULL. */
GANDALF_EXPORT Gan_Image *gan_image_form_gen(Gan_Image *img, Gan_ImageFormat format, Gan_Type type,
                              unsigned long height, unsigned long width, size_t stride,
                              Gan_Bool alloc_pix_data);
/* Forms an image over caller memory (not owned): rows at pix_data + r*stride; pix_data_size must
 * hold height*stride bytes (the last row only needs its pixels). */
GANDALF_EXPORT Gan_Image *gan_image_form_data(Gan_Image *img, Gan_ImageFormat format, Gan_Type type,
                               unsigned long height, unsigned long width, size_t stride,
                               void *pix_data, size_t pix_data_size);
GANDALF_EXPORT Gan_Image *gan_image_alloc(Gan_ImageFormat format, Gan_Type type, unsigned long height,
                           unsigned long width);
/* Reshapes in place. alloc_pix_data true: keeps the current block when it is large enough
 * (otherwise the image gets a new block of its own). alloc_pix_data false: keeps the current
 * memory and fails with GAN_ERROR_INCOMPATIBLE when the new shape does not fit it (for a header
 * with caller-set rows: when the height grows, the stride changes or a row would not fit the
 * stride). Stride 0 means the minimum, except on memory the image does not own (views, caller
 * blocks), where the current stride is kept when it is wide enough, so a view's rows stay on its
 * parent's rows. Formats 13 / type 17 keep the current format / type. Contents are not preserved. */
GANDALF_EXPORT Gan_Image *gan_image_set_format_type_dims(Gan_Image *img, Gan_ImageFormat format, Gan_Type type,
                                          unsigned long height, unsigned long width, size_t stride,
                                          Gan_Bool alloc_pix_data);
/* Frees owned pixels, the row arrays and, when struct_alloc, the record. NULL is ignored. */
GANDALF_EXPORT void gan_image_free(Gan_Image *img);
/* Atomic reference count changes; they return the new count. */
GANDALF_EXPORT int32_t gan_image_ref(Gan_Image *img);
GANDALF_EXPORT int32_t gan_image_unref(Gan_Image *img);
/* Bytes per pixel row actually used (width * channels * element size, or the words of a bool row). */
GANDALF_EXPORT size_t gan_image_row_bytes(const Gan_Image *img);

/* ---- copies and views ---- */
/* Copies src into dest, reshaping dest to src's format, type and size (dest NULL: a new image).
 * dest == src does nothing and returns dest. Offsets and user_data are copied. */
GANDALF_EXPORT Gan_Image *gan_image_copy_q(const Gan_Image *src, Gan_Image *dest);
GANDALF_EXPORT Gan_Image *gan_image_copy_s(const Gan_Image *src);
/* Extracts rows r0.., columns c0.. (height x width, inside src, else GAN_ERROR_INCOMPATIBLE).
 * copy_pixels false: a view sharing src's pixels (format and type must be src's own or 13/17;
 * bool images only at column offsets that are multiples of 32, else GAN_ERROR_NOT_IMPLEMENTED);
 * freeing the view frees only its header. copy_pixels true: a converting copy into dest (reshaped
 * with its memory kept when big enough) or a new image; format 13 / type 17 mean dest's own format
 * and type (src's when dest is NULL). The result's offsets are src's + (c0, r0). Returns dest (or
 * the new image) or NULL. dest may not share pixels with src unless it is src's own memory at the
 * same place (then nothing is converted). */
GANDALF_EXPORT Gan_Image *gan_image_extract_q(const Gan_Image *src, unsigned long r0, unsigned long c0,
                               unsigned long height, unsigned long width, Gan_ImageFormat format,
                               Gan_Type type, Gan_Bool copy_pixels, Gan_Image *dest);
/* The same into a new image. */
GANDALF_EXPORT Gan_Image *gan_image_extract(const Gan_Image *src, unsigned long r0, unsigned long c0,
                             unsigned long height, unsigned long width, Gan_ImageFormat format,
                             Gan_Type type, Gan_Bool copy_pixels);
/* One channel as a grey-level image of src's type (GAN_INTENSITY_CHANNEL: luminance or the grey
 * value; colour channels need a colour format, alpha an alpha format, X/Y/Z a vector field:
 * otherwise GAN_ERROR_INCOMPATIBLE). dest is reshaped; NULL makes a new image. */
GANDALF_EXPORT Gan_Image *gan_image_extract_channel_q(const Gan_Image *src, Gan_ImageChannelType channel,
                                       Gan_Image *dest);

/* ---- fills and masks ---- */
GANDALF_EXPORT Gan_Bool gan_image_fill_zero(Gan_Image *img);
/* Fills every pixel with pix converted to the image's format and type. */
GANDALF_EXPORT Gan_Bool gan_image_fill_const(Gan_Image *img, const Gan_Pixel *pix);
/* Fills a window (clipped to the image) with zero. */
GANDALF_EXPORT Gan_Bool gan_image_fill_zero_window(Gan_Image *img, unsigned long r0, unsigned long c0,
                                    unsigned long height, unsigned long width);
/* Zeroes every pixel outside the window (the window may extend past the image). */
GANDALF_EXPORT Gan_Bool gan_image_mask_window(Gan_Image *img, unsigned long r0, unsigned long c0,
                               unsigned long height, unsigned long width);
/* Sets (value true) or clears no_bits bits of bool row `row` from column col (must fit the width). */
GANDALF_EXPORT Gan_Bool gan_image_bit_fill_row(Gan_Image *img, unsigned long row, unsigned long col,
                                unsigned long no_bits, Gan_Bool value);
/* Copies src's bits into dest (same no_bits, else GAN_ERROR_INCOMPATIBLE); dest's bits past
 * no_bits are kept. Returns dest. */
GANDALF_EXPORT Gan_BitArray *gan_bit_array_copy_q(const Gan_BitArray *src, Gan_BitArray *dest);
GANDALF_EXPORT Gan_Bool gan_bit_array_get_bit(const Gan_BitArray *ba, unsigned pos);
/* dest = A AND B / A OR B for bool images of equal size; dest may be A or B; NULL: new image. */
GANDALF_EXPORT Gan_Image *gan_image_bit_and_q(const Gan_Image *A, const Gan_Image *B, Gan_Image *dest);
GANDALF_EXPORT Gan_Image *gan_image_bit_or_q(const Gan_Image *A, const Gan_Image *B, Gan_Image *dest);
GANDALF_EXPORT Gan_Image *gan_image_bit_invert_q(const Gan_Image *A, Gan_Image *dest);
/* Number of set pixels of a bool image (non-zero pixels of another image), in win when given
 * (clipped to the image). (unsigned long)-1 on failure. */
GANDALF_EXPORT unsigned long gan_image_get_pixel_count(const Gan_Image *img, const Gan_ImageWindow *win);

/* Active subwindow: the bounding window of the set (non-zero) pixels, relative to the image.
 * accuracy GAN_BIT_ALIGNMENT is exact; the others widen the column range outwards to multiples of
 * 8, 16 or 32 pixels, clipped to the width. No set pixel gives {0, 0, 0, 0}. */
typedef GAN_ENUM(Gan_Alignment) {
  GAN_BIT_ALIGNMENT = 0,
  GAN_UINT8_ALIGNMENT = 1,
  GAN_UINT16_ALIGNMENT = 2,
  GAN_UINT32_ALIGNMENT = 3
} Gan_Alignment;
GANDALF_EXPORT Gan_Bool gan_image_get_active_subwindow(const Gan_Image *img, Gan_Alignment accuracy,
                                        Gan_ImageWindow *win);
#define GAN_IMAGE_GET_ACTIVE_SUBWINDOW(img, accuracy, win) \
  gan_image_get_active_subwindow((img), (accuracy), (win))

/* ---- pixels ---- */
/* Reads pixel (row, col) with the image's format and type. */
GANDALF_EXPORT Gan_Bool gan_image_get_pix(const Gan_Image *img, unsigned long row, unsigned long col, Gan_Pixel *pix);
/* Writes pixel (row, col); pix must have the image's format and type (else GAN_ERROR_INCOMPATIBLE). */
GANDALF_EXPORT Gan_Bool gan_image_set_pix(Gan_Image *img, unsigned long row, unsigned long col, const Gan_Pixel *pix);
/* GAN_TRUE when every channel of the pixel is zero (also, after a trace record, for bad input). */
GANDALF_EXPORT Gan_Bool gan_image_get_pix_zero(const Gan_Image *img, unsigned long row, unsigned long col);
GANDALF_EXPORT Gan_Bool gan_image_set_pix_zero(Gan_Image *img, unsigned long row, unsigned long col);
/* Sets pix to zero in the given format and type. */
GANDALF_EXPORT Gan_Bool gan_image_fill_zero_pixel(Gan_Pixel *pix, Gan_ImageFormat format, Gan_Type type);
/* Converts in to format/type (13 / 17 keep in's) by the rules above; out may be in. */
GANDALF_EXPORT Gan_Bool gan_image_convert_pixel(const Gan_Pixel *in, Gan_ImageFormat format, Gan_Type type,
                                 Gan_Pixel *out);
/* Bool pixel shortcuts. */
GANDALF_EXPORT Gan_Bool gan_image_get_bit(const Gan_Image *img, unsigned long row, unsigned long col);
GANDALF_EXPORT Gan_Bool gan_image_set_bit(Gan_Image *img, unsigned long row, unsigned long col, Gan_Bool value);

/* ---- resampling and filtering ---- */
/* Halves src into dest: dest has src's format and type and floor(h/2) x floor(w/2) pixels (a last
 * odd row or column is dropped). Each pixel is the mean of its 2x2 block: integer types round half
 * up ((a+b+c+d+2)/4, as OpenCV's INTER_AREA), float and double exactly; bool: set when any of the
 * four is set. dest NULL: a new image; a given dest of another format, type or size fails with
 * GAN_ERROR_INCOMPATIBLE; it is not cleared first. */
GANDALF_EXPORT Gan_Image *gan_image_halve_size(const Gan_Image *src, Gan_Image *dest);

typedef GAN_ENUM(Gan_MaskFormat) {
  GAN_MASK1D_SYMMETRIC = 0,
  GAN_MASK1D_ANTISYMMETRIC = 1,
  GAN_MASK1D_GENERIC = 2
} Gan_MaskFormat;

/* 1-D mask of `size` taps (odd). Every format stores all taps; tap k weighs the input at offset
 * k - (size-1)/2 (correlation: out[x] = sum_k tap[k] * in[x + k - (size-1)/2]). */
typedef struct Gan_Mask1D {
  Gan_MaskFormat format;
  Gan_Type type; /* GAN_FLOAT or GAN_DOUBLE */
  unsigned size;
  union { float *f; double *d; void *v; } data;
  Gan_Bool data_alloc;
  Gan_Bool struct_alloc;
} Gan_Mask1D;

/* Forms a mask over caller taps (data non-NULL, not owned) or allocates zeroed taps (data NULL). */
GANDALF_EXPORT Gan_Mask1D *gan_mask1D_form_gen(Gan_Mask1D *mask, Gan_MaskFormat format, Gan_Type type, void *data,
                                unsigned size);
GANDALF_EXPORT void gan_mask1D_free(Gan_Mask1D *mask);
/* Gaussian mask of `size` taps (odd, else GAN_ERROR_ILLEGAL_ARGUMENT): tap k = exp(-d^2/(2 sigma^2))
 * with d = k - (size-1)/2, normalised so the taps sum to `scale`; sigma 0 gives scale at the
 * centre; negative or non-finite sigma fails. data: caller storage for the taps or NULL. */
GANDALF_EXPORT Gan_Mask1D *gan_gauss_mask_new(Gan_Type type, double sigma, unsigned size, double scale, void *data);

typedef GAN_ENUM(Gan_EdgeBehaviour) {
  GAN_EDGE_BEHAVIOUR_CLIP = 0,   /* not supported here (GAN_ERROR_NOT_IMPLEMENTED) */
  GAN_EDGE_BEHAVIOUR_REPEAT = 1, /* the border pixel is repeated; the result keeps the size */
  GAN_EDGE_BEHAVIOUR_CIRCULAR = 2, /* wraps around; keeps the size */
  GAN_EDGE_BEHAVIOUR_EXPAND = 3  /* zero outside; keeps the size */
} Gan_EdgeBehaviour;

/* Same-size 1-D convolution along x (rows) or y (columns) of every channel (GAN_ALL_CHANNELS) or
 * one (GAN_INTENSITY_CHANNEL for grey, a colour channel, ...; the others are copied). Any
 * non-bool format and type; the sums are in double precision and written by the conversion rules
 * (float: rounded to float). Works on views at any offset. dest NULL: a new image; a given dest must
 * have src's format, type and size (GAN_ERROR_INCOMPATIBLE) and must not overlap src. */
GANDALF_EXPORT Gan_Image *gan_image_convolve1Dx_q(const Gan_Image *src, Gan_ImageChannelType channel,
                                   Gan_EdgeBehaviour edge, const Gan_Mask1D *mask, Gan_Image *dest);
GANDALF_EXPORT Gan_Image *gan_image_convolve1Dy_q(const Gan_Image *src, Gan_ImageChannelType channel,
                                   Gan_EdgeBehaviour edge, const Gan_Mask1D *mask, Gan_Image *dest);

#ifdef __cplusplus
}
#endif
#endif
